// Readiness and stopping, told to the service manager (systemd's
// Type=notify) over the datagram socket it names in NOTIFY_SOCKET. Outside
// systemd there is no such socket and every call does nothing.
//
// Thread safety: TakeNotifySocket() once, before any thread starts; the
// others from any thread.
#pragma once

#include <string_view>

namespace plexora {

// Reads NOTIFY_SOCKET and removes it from the environment, so that child
// processes (the renderer's browser) cannot speak for this service.
void TakeNotifySocket();

// Sends `state` ("READY=1", "STOPPING=1", ...) to the service manager;
// false when there is none or the datagram could not be sent.
bool NotifyServiceManager(std::string_view state);

}  // namespace plexora
