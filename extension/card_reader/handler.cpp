#include "extension/card_reader/handler.h"

#include "extension/card_reader/card_type/decoder.h"
#include "extension/card_reader/pcsc/service.h"

namespace extension::card_reader {
namespace {

constexpr const char* DEVICE_CARD_READER = "CARD_READER";
// Every card the system reads holds a policy of the 2020 form.
constexpr const char* POLICY_TYPE_OMS20 = "OMS20";

}  // namespace

CardReaderHandler::CardReaderHandler() : CardReaderHandler(pcsc::MakeSystemService()) {}

CardReaderHandler::CardReaderHandler(std::shared_ptr<pcsc::Service> service) : receiver_(std::move(service)) {}

void CardReaderHandler::Destroy() { receiver_.Destroy(); }

api::Result<model::Policy> CardReaderHandler::GetData() {
  const auto record = receiver_.GetData();
  if (!record) return std::unexpected(record.error());
  auto policy = card_type::Decode(*record);
  if (!policy) return policy;
  policy->Device = DEVICE_CARD_READER;
  policy->Type = POLICY_TYPE_OMS20;
  return policy;
}

api::Result<std::vector<model::Reader>> CardReaderHandler::GetReaders() { return receiver_.GetReaders(); }

void CardReaderHandler::Init(const model::config::DeviceConfig&) {}

}  // namespace extension::card_reader
