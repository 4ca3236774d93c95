// Placeholder until the GIO notifier lands: no notification service.
#include "desktop/Notifier.h"

namespace scanreceiver {

struct Notifier::Impl {};

Notifier::Notifier() = default;
Notifier::~Notifier() = default;

uint32_t Notifier::Notify(const Notification&, uint32_t) { return 0; }

}  // namespace scanreceiver
