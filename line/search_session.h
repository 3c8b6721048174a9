// A search session: the captures (SearchCaptures: a Discovery per adapter
// and the request sequence counter) and the one device list that every
// reply they capture is listed in (SessionDevices). The window holds one for
// its life ("全部网卡" chooses every adapter of it), and its batches run on
// it; a line search of the CLI makes its own. Whoever shows the devices
// observes the list: the window's list model (queued to the UI thread), the
// checks of an address change, the line search and what the CLI prints.
//
// Threading: as SearchCaptures for the captures, as SessionDevices for the
// list.
#pragma once

#include "line/search_captures.h"
#include "line/session_devices.h"

namespace brenlow {

class SearchSession {
 public:
  // `adapters` outlives the session (see SearchCaptures); the list takes
  // the adapters' names and addresses from it now and at AdaptersChanged.
  SearchSession(PacketLibrary& library, AdapterTable& adapters, Messenger& messenger,
                SessionDevices::Options list = {});
  // Closes every capture before the list goes.
  ~SearchSession();
  SearchSession(const SearchSession&) = delete;
  SearchSession& operator=(const SearchSession&) = delete;

  SearchCaptures& Captures() { return captures_; }
  const SearchCaptures& Captures() const { return captures_; }
  SessionDevices& Devices() { return devices_; }
  const SessionDevices& Devices() const { return devices_; }

  // The adapter table was filled anew (every capture closed first): the
  // list takes the adapters' names and addresses again.
  void AdaptersChanged();

 private:
  SessionDevices devices_;  // before the captures that fill it
  SearchCaptures captures_;
  SearchCaptures::Subscription subscription_ = 0;
};

}  // namespace brenlow
