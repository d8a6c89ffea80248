#include "korvaprobe/run.h"

#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "korvaprobe/arbitrator.h"
#include "korvaprobe/callback.h"
#include "korvaprobe/commands.h"
#include "korvaprobe/monitoring_endpoint/endpoint.h"
#include "korvaprobe/nats/client.h"
#include "korvaprobe/probe_actor.h"
#include "korvaprobe/process_info/process_info.h"
#include "korvaprobe/publishers.h"
#include "korvaprobe/signal.h"
#include "korvaprobe/watchdog.h"
#include "momo/load.h"
#include "momo_source/momo_source.h"
#include "publisher/byte_publisher.h"
#include "qel_crypto/key_pair.h"
#include "qel_logger/event.h"
#include "qel_logger/logger.h"
#include "qel_logger/start_up.h"
#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "scheduler/scheduler.h"
#include "subjects/subjects.h"

namespace korva::korvaprobe {
namespace {

constexpr const char* kTarget = "korvaprobe";
constexpr const char* kEndpointTitle = "Vallix Probe for Korva";

using protobuf_messages::PackedElement;
using publisher::byte_publisher::PackedBytesPublisher;
using KeyPairResult = Result<qel_crypto::KeyPair, qel_crypto::CryptoError>;
using ProbeResult = Result<void, ProbeStartError>;

// The probe's key pair, generated on a thread of its own from early in the start on, so that the start
// steps before it overlap with the generation: a few hundred milliseconds of work on several cores that
// must not hold an io thread (nor a stop behind it). Destroying it stops the generation and joins the
// thread, which a stop ends within one prime candidate test.
class BackgroundKeyPair {
 public:
  BackgroundKeyPair() {
    auto [tx, rx] = runtime::make_channel<KeyPairResult>(1);
    receiver_.emplace(std::move(rx));
    try {
      thread_ = std::jthread([tx = std::move(tx)](std::stop_token stop) mutable {
        (void)tx.try_send(qel_crypto::KeyPair::generate(std::move(stop)));
      });
    } catch (const std::system_error&) {
      // The sender went with the thread that was not made: the wait sees the channel closed.
    }
  }

  // The generated key pair or its failure; nullopt when the shutdown token was cancelled first, which
  // stops the generation.
  asio::awaitable<std::optional<KeyPairResult>> take(const runtime::CancellationToken& shutdown) {
    auto first = co_await runtime::select(receiver_->on_recv(), shutdown.on_cancelled());
    if (first.index() == 1) {
      thread_.request_stop();
      co_await receiver_->recv();  // the thread ends right after it has sent
      co_return std::nullopt;
    }
    auto& received = std::get<0>(first);
    if (!received) {
      co_return KeyPairResult(Err(qel_crypto::CryptoError{qel_crypto::CryptoErrorKind::RsaError,
                                                          "the key generation thread could not start"}));
    }
    co_return std::move(*received);
  }

 private:
  std::optional<runtime::Receiver<KeyPairResult>> receiver_;
  std::jthread thread_;
};

template <class T>
std::string outcome_debug(const runtime::TaskOutcome<T>& outcome, auto&& ok_debug) {
  if (!outcome) return "Err(JoinError(" + outcome.error().message + "))";
  return "Ok(" + ok_debug(*outcome) + ")";
}

std::string publisher_result_debug(
    const runtime::TaskOutcome<Result<void, publisher::byte_publisher::RunError>>& r) {
  return outcome_debug(r, [](const Result<void, publisher::byte_publisher::RunError>& inner) -> std::string {
    if (inner) return "Ok(())";
    return std::string("Err(") + publisher::byte_publisher::to_string(inner.error()) + ")";
  });
}

// The main tasks that `run` waits for; the first to end decides the stop.
struct MainTasks {
  // Empty when the stop came while the key pair was generated, before the probe could start.
  runtime::TaskSet<ProbeResult> probe;
  runtime::JoinHandle<momo_source::MomoSource> momo_source;
  runtime::JoinHandle<scheduler::Scheduler> scheduler;
  runtime::JoinHandle<Result<void, publisher::byte_publisher::RunError>> job_publisher;
  runtime::JoinHandle<Result<void, publisher::byte_publisher::RunError>> fastlane_publisher;
};

// Waits for the first main task to end, logs it and stops the rest in the fixed order.
asio::awaitable<void> wait_and_stop(MainTasks& tasks, runtime::CancellationToken shutdown) {
  std::optional<runtime::TaskOutcome<momo_source::MomoSource>> momo;
  auto first = co_await runtime::select(tasks.probe.on_next(), tasks.momo_source.on_finished(),
                                        tasks.scheduler.on_finished(), tasks.job_publisher.on_finished(),
                                        tasks.fastlane_publisher.on_finished());
  switch (first.index()) {
    case 0: {
      const auto& outcome = std::get<0>(first);
      KORVA_INFO(kTarget, "Probe finished", {"result", outcome_debug(outcome, [](const auto& r) {
                                               return r ? std::string("Ok(())")
                                                        : "Err(" + r.error().debug() + ")";
                                             })});
      // A probe that failed (rather than stopped) leaves nobody to cancel the token.
      if (!outcome || !*outcome) shutdown.cancel();
      break;
    }
    case 1:
      KORVA_INFO(kTarget, "Momo source finished");
      momo = std::move(std::get<1>(first));
      break;
    case 2: {
      const auto& outcome = std::get<2>(first);
      KORVA_INFO(kTarget, "Scheduler finished",
                 {"result", outcome_debug(outcome, [](const scheduler::Scheduler& s) { return s.debug(); })});
      shutdown.cancel();
      break;
    }
    case 3:
      KORVA_INFO(kTarget, "Job data publisher finished",
                 {"result", publisher_result_debug(std::get<3>(first))});
      shutdown.cancel();
      break;
    default:
      KORVA_INFO(kTarget, "Fastlane publisher finished",
                 {"result", publisher_result_debug(std::get<4>(first))});
      shutdown.cancel();
      break;
  }
  if (!momo) momo = co_await tasks.momo_source.join();
  // A momo source task that failed left no source to shut down.
  if (*momo) co_await (**momo).shutdown();
}

}  // namespace

asio::awaitable<AppError> run(config::Config config, std::optional<cli::Command> command,
                              runtime::Runtime& runtime) {
  const auto executor = co_await asio::this_coro::executor;
  runtime::CancellationToken shutdown;
  if (auto installed = install_signal_handler(shutdown); !installed) {
    co_return AppError{AppError::SignalHandler{installed.error().text()}};
  }
  std::optional<qel_logger::LoggerGuard> guard = qel_logger::init(config.logging);

  if (command && !std::holds_alternative<cli::ServiceRun>(*command)) {
    co_return run_command(config, *command);
  }
  if (command) KORVA_WARN(kTarget, "The 'service-run' command is deprecated and can be omitted.");
  if (config.probe.id == Uuid::nil()) co_return AppError{AppError::InvalidProbeId{Uuid::new_v4()}};
  BackgroundKeyPair background_key_pair;

  qel_logger::log_start_up(
      {qel_logger::process_args(), config::format_config_debug(config), config.probe.slim});

  auto [momo_tx, momo_rx] = runtime::make_channel<momo_source::MomoSourceCommand>(config.momo.channel_size);
  auto store = momo::load_monitoring_modules(config.momo.dir, &momo_callback);
  if (!store) co_return AppError{AppError::MomoLoad{store.error().to_string()}};
  for (const std::string& key : store->keys) MODULE_KEYS.push(key);
  const momo::ModuleCatalog catalog = store->catalog();

  auto source = momo_source::MomoSource::create(std::move(*store), config.momo.timeout.to_chrono(), runtime);
  auto momo_metrics = source.subscribe_zombies();
  // Dropped handles detach their tasks; these end with the runtime.
  runtime::spawn(executor, watchdog(source.subscribe_zombies()));

  auto nats = nats::setup_nats(config.nats, executor, runtime.blocking());
  if (!nats) co_return AppError{AppError::Nats{nats.error().text}};

  // Job data: JetStream with acknowledgement; the momo source's error messages travel the same channel.
  auto [job_tx, job_rx] = runtime::make_channel<PackedElement>(config.job_data_publisher.channel_size);
  auto job_publisher =
      PackedBytesPublisher::create(subjects::job_data_subject(config.probe.id), config.job_data_publisher);
  auto job_metrics = job_publisher.metrics();
  auto job_task =
      runtime::spawn(executor, PackedBytesPublisher::run(std::move(job_publisher),
                                                         std::make_unique<JobDataKind>(nats->client),
                                                         std::move(job_rx), first_connected(nats->events)));

  auto [fast_tx, fast_rx] = publisher::make_element_queue(config.fastlane_publisher.channel_size);
  auto fast_publisher =
      PackedBytesPublisher::create(subjects::fastlane_subject(config.probe.id), config.fastlane_publisher);
  auto fast_metrics = fast_publisher.metrics();
  auto fast_task = runtime::spawn(
      executor,
      PackedBytesPublisher::run(std::move(fast_publisher), std::make_unique<FastlaneKind>(nats->client),
                                std::move(fast_rx), first_connected(std::move(nats->events))));

  if (!ARBITRATOR.set(Arbitrator::create(job_tx, std::move(fast_tx)))) {
    KORVA_ERROR(kTarget, "arbitrator already set");
    std::abort();
  }

  auto momo_task = runtime::spawn(
      executor, momo_source::run_momo_source(std::move(source).with_error_sender(std::move(job_tx)),
                                             std::move(momo_rx)));

  auto [command_tx, command_rx] = runtime::make_channel<probe::JobCommand>(config.scheduler.channel_size);
  scheduler::Scheduler scheduler(0);
  auto scheduler_metrics = scheduler.metrics_tx.subscribe();
  auto scheduler_task = runtime::spawn(
      executor,
      scheduler::Scheduler::run(std::move(scheduler), std::move(command_rx), std::move(momo_tx), shutdown));

  MainTasks tasks{
      {}, std::move(momo_task), std::move(scheduler_task), std::move(job_task), std::move(fast_task)};
  auto key_pair = co_await background_key_pair.take(shutdown);
  if (!key_pair) {
    // Stopped while the key pair was made: the tasks started so far stop in the usual order.
    co_await wait_and_stop(tasks, std::move(shutdown));
    co_return AppError{AppError::Success{}};
  }
  if (!*key_pair) {
    co_return AppError{AppError::ProbeActor{ProbeStartError{ProbeStartError::Kind::Cryptography, {}}.text()}};
  }
  auto subscriptions = create_subscriptions(nats->client, config.probe.id);
  if (!subscriptions) co_return AppError{AppError::ProbeActor{subscriptions.error().text()}};
  tasks.probe.spawn(executor, run_probe(Probe{config.probe, std::move(**key_pair), catalog, nats->client,
                                              std::move(*subscriptions), std::move(command_tx), std::nullopt},
                                        shutdown, Uuid::new_v4()));

  auto process = process_info::ProcessInfo::create();
  auto process_metrics = process.metrics();
  runtime::spawn(executor, process_info::ProcessInfo::run(std::move(process)));

  monitoring_endpoint::metrics::MetricsWatcher watcher{std::move(scheduler_metrics), std::move(momo_metrics),
                                                       std::move(process_metrics), std::move(job_metrics),
                                                       std::move(fast_metrics)};
  if (config.observability.enable_endpoint) {
    runtime::spawn(executor,
                   monitoring_endpoint::MonitoringEndpoint::run(
                       {monitoring_endpoint::listen_address(config.observability.endpoint), kEndpointTitle,
                        std::string(qel_logger::kProgramVersion), std::move(watcher)}));
  }

  co_await wait_and_stop(tasks, std::move(shutdown));
  co_return AppError{AppError::Success{}};
}

}  // namespace korva::korvaprobe
