#include "extension/card_reader/reader_list_watch.h"

namespace extension::card_reader {

ReaderListWatch::ReaderListWatch(pcsc::Service& service) : service_(service), thread_([this] { Run(); }) {}

ReaderListWatch::~ReaderListWatch() { Stop(); }

std::uint64_t ReaderListWatch::Version() const { return watching_.load() ? version_.load() : UNKNOWN; }

void ReaderListWatch::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (context_) service_.Cancel(*context_);
  }
  rested_.notify_all();
  if (thread_.joinable()) thread_.join();
  watching_.store(false);
}

void ReaderListWatch::NoteChange(bool watching) {
  // The version moves before the flag clears, so a reader that saw the flag set and the old version still
  // fetched its list before the change it would have missed.
  version_.fetch_add(1);
  watching_.store(watching);
}

void ReaderListWatch::Run() {
  for (;;) {
    const auto context = service_.EstablishContext();
    if (context) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          service_.Release(*context);
          return;
        }
        context_ = *context;
      }
      WatchOn(*context);
      std::lock_guard lock(mutex_);
      context_.reset();
      service_.Release(*context);
    }
    NoteChange(false);
    std::unique_lock lock(mutex_);
    if (rested_.wait_for(lock, RETRY_AFTER, [this] { return stopping_; })) return;
  }
}

void ReaderListWatch::WatchOn(pcsc::ContextHandle context) {
  // The first wait assumes no reader, so it answers at once with the real count unless there is none.
  std::optional<std::uint32_t> known;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    const auto count = service_.WaitForReaderCountChange(context, known.value_or(0), WAIT_SLICE);
    if (!count) return;
    if (!known || *count != *known) NoteChange(true);
    known = *count;
  }
}

}  // namespace extension::card_reader
