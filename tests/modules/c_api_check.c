/* Compiled as C to keep the module interface header usable from C: every declaration must match the
 * function-pointer types the probe resolves. */
#include "korva/momo_c_api.h"

static MomoGetApiLevelFn get_api_level = GetApiLevel;
static MomoInitializeModuleFn initialize_module = InitializeModule;
static MomoGetModuleInformationSyncFn get_module_information_sync = GetModuleInformationSync;
static MomoCreateSensorInstanceFn create_sensor_instance = CreateSensorInstance;
static MomoDestroySensorInstanceFn destroy_sensor_instance = DestroySensorInstance;
static MomoExecuteSensorScanFn execute_sensor_scan = ExecuteSensorScan;
static MomoExecuteMetaScanFn execute_meta_scan = ExecuteMetaScan;
static MomoExecuteCheckFn execute_check = ExecuteCheck;

/* The header fixes no signature for the two functions the probe never calls: a module may choose its own. */
int32_t CleanupModule(void) { return 0; }
int32_t GetModuleInformation(uint8_t* buffer, size_t length) { return buffer == NULL && length == 0 ? 0 : 1; }

const void* korva_momo_c_api_check[] = {
    (const void*)&get_api_level,
    (const void*)&initialize_module,
    (const void*)&get_module_information_sync,
    (const void*)&create_sensor_instance,
    (const void*)&destroy_sensor_instance,
    (const void*)&execute_sensor_scan,
    (const void*)&execute_meta_scan,
    (const void*)&execute_check,
};
