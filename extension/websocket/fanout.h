#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "extension/api/error.h"
#include "extension/model/policy.h"

namespace extension::websocket {

// A registered page as the broadcast sees it.
class Page {
 public:
  virtual ~Page() = default;
  // Queues one message for the page's own writer and returns at once; false when the page's queue is full.
  virtual bool Offer(std::shared_ptr<const std::string> message) = 0;
  // Closes the page's connection without waiting; the page then leaves the fan-out by itself.
  virtual void Close() = 0;
};

// The registered pages and the record each was last sent. A broadcast pass decides who gets what and
// hands each message to the page's queue without waiting on any socket, so that a page that stops reading
// can hold up nobody but itself.
class Fanout {
 public:
  // Registers a page with the empty record.
  void Add(std::shared_ptr<Page> page);
  // Unregisters a page (it left, or its send failed); nothing when it is not registered.
  void Remove(const Page& page);
  // Unregisters every page, for the way out.
  void Clear();
  bool Empty();
  std::size_t Count();

  // One broadcast pass over what the device answered: an error or an empty record resets what each page was
  // sent; any other record goes to each page whose last record differs. A page whose queue is full is
  // logged ("Websocket message send error: ..."), closed and unregistered.
  void Pass(const api::Result<model::Policy>& data);

 private:
  struct Registered {
    std::shared_ptr<Page> page;
    model::Policy sent;  // the record last handed to the page
  };

  std::mutex mutex_;  // guards pages_
  std::map<const Page*, Registered> pages_;
};

}  // namespace extension::websocket
