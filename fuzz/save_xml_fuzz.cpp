// Fuzz target for /save.xml bodies: each body goes through the request handler on the
// main controller's context, against the simulated module connected over loopback,
// and the controller's thread then runs what the command asked of it (a reload). The
// answer is always a settings result, a 400 or a <Failure>, never a crash or a hang.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/uMainController.h"
#include "core/uCore_TarvoFX.h"
#include "sim/uSimServer.h"
#include "tests/support/uFakeClock.h"
#include "tests/support/uFakeMainView.h"
#include "tests/support/uFakeWebServer.h"
#include "tests/support/uTestWait.h"
#include "web/uWebHandler.h"

using namespace tarvo::app;

static void Require(bool ok) {
  if (!ok) std::abort();
}

namespace {

TSimModelConfig UsbModule() {
  TSimModelConfig c;
  c.Connection = "USB";
  return c;
}

TSimServerOptions OwnAddress() {
  TSimServerOptions o;
  o.Host = "127.0.0.221";  // nothing else of ours listens here (setup port included)
  return o;
}

// Built once: the simulated module, the core and the controller, online.
struct THarness {
  TFakeClock Clock;
  TAppScheduler Scheduler{Clock};
  TSimServer Sim{UsbModule(), OwnAddress()};
  tarvo::core::TTarvoFX Core;
  TFakeWebServer Server;
  TFakeMainView View{Clock};
  std::unique_ptr<TMainController> Controller;

  THarness() {
    std::string error;
    Require(Sim.Start(error));
    Controller = std::make_unique<TMainController>(Core, View, Server, Scheduler);
    Controller->ConnectDevice("provider=TCP_CLIENT;host=127.0.0.221;port=" + std::to_string(Sim.Port()), 0x31, 0);
    Require(Controller->LinkState() == TLinkState::Online);
    Require(WaitUntil(
        [this] {
          auto& dm = *Core.DataManager();
          dm.BeginRead();
          const bool valid = dm.Configuration.Valid;
          dm.EndRead();
          return valid;
        },
        20000));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static THarness harness;
  tarvo::web::TWebRequest request;
  request.Method = "POST";
  request.Path = "/save.xml";
  request.Body.assign(reinterpret_cast<const char*>(data), size);
  const tarvo::web::TWebResponse response = HandleWebRequest(harness.Controller->WebContext(), request);
  // A settings result, a refused document, or the <Failure> of a malformed one.
  const std::string& body = response.Body;
  if (response.Status == 200) Require(body.find("<result status=\"") != std::string::npos);
  else Require(response.Status == 400 || (response.Status == 500 && body.rfind("<Failure>", 0) == 0));
  // What the command asked for (a reload in 15 s) runs on the controller's thread.
  RunFor(harness.Scheduler, harness.Clock, 16000);
  return 0;
}
