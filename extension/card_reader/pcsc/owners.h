#pragma once

#include <memory>
#include <optional>

#include "extension/card_reader/pcsc/response.h"
#include "extension/card_reader/pcsc/service.h"

namespace extension::card_reader::pcsc {

// Owner of one established context: releases it when it goes. The service must outlive it.
class Context {
 public:
  // Establishes a new context.
  static api::Result<std::unique_ptr<Context>> Establish(Service& service);

  Context(Service& service, ContextHandle handle) : service_(service), handle_(handle) {}
  ~Context() { service_.Release(handle_); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  ContextHandle Handle() const { return handle_; }
  // Cancels what still waits on this context; the owner releases it afterwards as usual.
  void Cancel() { service_.Cancel(handle_); }

 private:
  Service& service_;
  const ContextHandle handle_;
};

// Owner of one card connection: disconnects, leaving the card as it is, when it goes.
class CardConnection {
 public:
  // Connects to the card in `reader`.
  static api::Result<std::unique_ptr<CardConnection>> Connect(Service& service, const Context& context,
                                                              const std::string& reader);

  CardConnection(Service& service, Card card) : service_(service), card_(card) {}
  ~CardConnection() { service_.Disconnect(card_); }
  CardConnection(const CardConnection&) = delete;
  CardConnection& operator=(const CardConnection&) = delete;

  // Sends one command APDU; the card's answer, status word included.
  api::Result<Response> Transmit(ByteView command) {
    auto answer = service_.Transmit(card_, command);
    if (!answer) {
      lastFailure_ = answer.error();
      return std::unexpected(answer.error());
    }
    return Response(std::move(*answer));
  }

  // The last failed Transmit on this connection, if any: a card type that finds the card will not answer
  // refuses it like a card of another type, and this tells the two apart (the card taken out, say).
  const std::optional<api::Error>& LastFailure() const { return lastFailure_; }

 private:
  Service& service_;
  const Card card_;
  std::optional<api::Error> lastFailure_;
};

}  // namespace extension::card_reader::pcsc
