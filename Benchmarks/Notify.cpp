// Notifications from the local gateway to a subscriber through the whole path: websocket,
// Pellwire client, notification queue, worker thread, envelope parser and router. Prints
// notifications per second and the median and 99th percentile delivery latency.

#include "NotificationDelivery.h"

namespace {

using lumo::bench::BM_NotificationDelivery;

BENCHMARK(BM_NotificationDelivery)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
