/*
 * Turns a successful PC/SC call into an owner whose destructor undoes it; a failure goes back to
 * the caller unchanged and makes no owner.
 */
#include "extension/card_reader/pcsc/owners.h"

namespace extension::card_reader::pcsc {

api::Result<std::unique_ptr<Context>> Context::Establish(Service& service) {
  const auto handle = service.EstablishContext();
  if (!handle) return std::unexpected(handle.error());
  return std::make_unique<Context>(service, *handle);
}

api::Result<std::unique_ptr<CardConnection>> CardConnection::Connect(Service& service, const Context& context,
                                                                     const std::string& reader) {
  const auto card = service.Connect(context.Handle(), reader);
  if (!card) return std::unexpected(card.error());
  // The connection refers to the service but not to the context, so the service must outlive it.
  return std::make_unique<CardConnection>(service, *card);
}

}  // namespace extension::card_reader::pcsc
