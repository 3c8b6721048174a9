#include "line/search_session.h"

namespace brenlow {

SearchSession::SearchSession(PacketLibrary& library, AdapterTable& adapters, Messenger& messenger,
                             SessionDevices::Options list)
    : devices_(list), captures_(library, adapters, messenger) {
  devices_.SetAdapters(adapters);
  subscription_ = captures_.Subscribe(
      [this](const DeviceEntry& entry, const ReplyDetails& details, int32_t adapter) {
        devices_.Add(entry, details.kind == ReplyKind::kLegacy, adapter, details.gatewayNote);
      });
}

SearchSession::~SearchSession() {
  captures_.CloseAll();
  captures_.Unsubscribe(subscription_);
}

void SearchSession::AdaptersChanged() {
  devices_.SetAdapters(captures_.Adapters());
}

}  // namespace brenlow
