/*
 * Builds the Czech and English texts a person sees when the history fails or is kept in memory
 * only. The failure text joins three choices: stopped or off by whileRunning, the cause by the
 * error's kind, and the advice that fits that cause.
 */
#include "history/uHistoryMessages.h"

namespace tarvo::history {

THistoryMessage StoreFailureMessage(const TStoreError& error, const std::string& path, bool whileRunning) {
  const std::string detail = " (" + error.Detail + ")";
  THistoryMessage m;
  if (error.Kind == TStoreFailure::Corrupt) {
    m.Czech = std::string(whileRunning ? "Historie se přestala zapisovat" : "Historie je vypnutá") + ": soubor " +
              path + " je poškozený nebo to není soubor historie Tarvo FX" + detail +
              ". Program běží dál bez historie; soubor přesuňte jinam nebo smažte a historie začne znovu.";
    // The std::string around the choice is needed, as two plain C strings cannot be joined with +.
    m.English = std::string(whileRunning ? "History stopped" : "History is off") + ": " + path +
                " is damaged or no Tarvo FX history file" + detail +
                ". The program runs on without history; move the file away or delete it to start a new history.";
  } else {
    // Every kind other than Corrupt lands here. With whileRunning true, path "/a/h" and detail
    // "disk full", the English text begins "History stopped: cannot write /a/h (disk full)."
    m.Czech = std::string(whileRunning ? "Historie se přestala zapisovat" : "Historie je vypnutá") +
              ": do souboru " + path + " nelze zapisovat" + detail +
              ". Program běží dál bez historie; uvolněte místo na disku, opravte práva k souboru nebo zvolte jiný "
              "soubor (--history).";
    m.English = std::string(whileRunning ? "History stopped" : "History is off") + ": cannot write " + path +
                detail +
                ". The program runs on without history; free disk space, fix the file's permissions or choose "
                "another file (--history).";
  }
  return m;
}

THistoryMessage MemoryOnlyMessage() {
  // The braces fill THistoryMessage in field order, Czech first.
  return {"Historie se vede jen v paměti (--no-history nebo --demo) a po ukončení programu se ztratí.",
          "The history is kept in memory only (--no-history or --demo) and is lost when the program ends."};
}

}  // namespace tarvo::history
