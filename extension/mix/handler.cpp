/*
 * Presents two device handlers, a card side and a scanner side, as one. Calls that change state go
 * to both, card side first, and lists hold the card side's entries followed by the scanner's. Only
 * a request for data asks the scanner first, turning to the card side when no scan is served.
 */
#include "extension/mix/handler.h"

#include "extension/card_reader/handler.h"
#include "extension/scanner/handler.h"

namespace extension::mix {

MixScannerHandler::MixScannerHandler(logger::Logger& log, api::Clock& clock)
    : MixScannerHandler(std::make_shared<card_reader::CardReaderHandler>(log),
                        std::make_shared<scanner::BarcodeScannerHandler>(log, clock)) {}

MixScannerHandler::MixScannerHandler(std::shared_ptr<api::Handler> cardSide, std::shared_ptr<api::Handler> scannerSide)
    : cardSide_(std::move(cardSide)), scannerSide_(std::move(scannerSide)) {}

void MixScannerHandler::Cancel() {
  cardSide_->Cancel();
  scannerSide_->Cancel();
}

void MixScannerHandler::Destroy() {
  cardSide_->Destroy();
  scannerSide_->Destroy();
}

// A scanner failure is dropped like a scan without a number: the caller then gets the card side's
// record or error.
api::Result<model::Policy> MixScannerHandler::GetData() {
  auto scan = scannerSide_->GetData();
  if (scan && !scan->number.empty()) return scan;
  return cardSide_->GetData();
}

// When both sides fail the result is an empty list, not an error.
api::Result<std::vector<model::Reader>> MixScannerHandler::GetReaders() {
  std::vector<model::Reader> readers;
  if (auto cards = cardSide_->GetReaders()) readers = std::move(*cards);
  if (auto scanners = scannerSide_->GetReaders()) readers.insert(readers.end(), scanners->begin(), scanners->end());
  return readers;
}

std::vector<model::DeviceStatus> MixScannerHandler::GetStatus() {
  std::vector<model::DeviceStatus> sides = cardSide_->GetStatus();
  for (auto& side : scannerSide_->GetStatus()) sides.push_back(std::move(side));
  return sides;
}

void MixScannerHandler::SetChangeListener(std::function<void()> listener) {
  // Copied here and moved only in the last call, since a listener moved from could not be relied
  // on for the scanner side.
  cardSide_->SetChangeListener(listener);
  scannerSide_->SetChangeListener(std::move(listener));
}

void MixScannerHandler::Init(const model::config::DeviceConfig& config) {
  cardSide_->Init(config);
  scannerSide_->Init(config);
}

}  // namespace extension::mix
