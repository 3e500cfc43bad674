/*
 * Holds the transaction note and the last outcome per thread, so requests on different threads
 * cannot overwrite each other's result and need no lock. A thread starts with None.
 */
#include "protocol/uKorvelRequestOutcome.h"

namespace {

thread_local TKorvelTransactNote ThreadNote;
thread_local TKorvelOutcome ThreadLastOutcome = TKorvelOutcome::None;

}  // namespace

const char* KorvelOutcomeName(TKorvelOutcome outcome) {
  switch (outcome) {
    case TKorvelOutcome::Ok: return "ok";
    case TKorvelOutcome::Refused: return "refused";
    case TKorvelOutcome::TimeOut: return "timeout";
    case TKorvelOutcome::BadChecksum: return "checksum";
    case TKorvelOutcome::HangUp: return "hangup";
    case TKorvelOutcome::NotSent: return "not-sent";
    case TKorvelOutcome::None: return "none";
  }
  // Reached only by a value outside the enumerators, such as one cast from a number.
  return "not-sent";
}

TKorvelTransactNote& KorvelTransactNote() { return ThreadNote; }

TKorvelOutcome KorvelLastOutcome() { return ThreadLastOutcome; }

void SetKorvelLastOutcome(TKorvelOutcome outcome) { ThreadLastOutcome = outcome; }
