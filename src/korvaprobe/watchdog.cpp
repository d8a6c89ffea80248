#include "korvaprobe/watchdog.h"

#include <cstdlib>

#include "qel_logger/event.h"
#include "qel_logger/subscriber.h"

namespace korva::korvaprobe {

void escape_zombie_invasion() {
  KORVA_TRACE("korvaprobe", "Escaping \U0001F9DF invasion by shutting down universe");
  KORVA_ERROR("korvaprobe", "Hanging sensor threads limit reached; exiting probe process");
  // Exiting at once skips every destructor, the logger's included: write out its buffers first.
  qel_logger::flush_all();
  std::_Exit(5);
}

}  // namespace korva::korvaprobe
