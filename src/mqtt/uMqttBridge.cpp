/*
 * Carries module pictures and link changes from the feed to retained MQTT topics, and broker
 * commands back to the module. Three threads share the work: the bridge thread runs the feed loop
 * and publishes, the client's network thread delivers messages, and a worker thread executes
 * commands and answers them. Each module identity gets a client of its own, created when a picture
 * first shows that identity. FMutex guards the current client and the status, while the picture,
 * link and topics belong to the bridge thread. Callbacks therefore work on a copy of the topics,
 * and queued jobs hold the client only weakly.
 */
#include "mqtt/uMqttBridge.h"

#include <mosquitto.h>

#include "mqtt/uMqttDiscovery.h"
#include "mqtt/uMqttMessages.h"
#include "mqtt/uMqttPayloads.h"
#include "foundation/uThreadName.h"

namespace tarvo::mqtt {

using core::TModuleEvent;
using core::TModuleEventType;

namespace {

TMqttOutMessage Message(const std::string& topic, const std::string& payload) {
  TMqttOutMessage m;
  m.Topic = topic;
  m.Payload = payload;
  return m;
}

// The result of a command on the MQTT 5 response topic its request named.
TMqttOutMessage Response(const TMqttCommand& c, bool done, const std::string& reason) {
  // The correlation data is copied back unchanged so the requester can match this result to its
  // request. Callers check first that the response topic is not empty.
  TMqttOutMessage m = Message(c.ResponseTopic, CommandResultJson(c, done, reason));
  m.CorrelationData = c.CorrelationData;
  m.HasCorrelation = c.HasCorrelation;
  return m;
}

}  // namespace

// The status starts in state "module", which it reports until there is a client to ask. The
// settings are read from FOptions because the parameter has been moved from.
TMqttBridge::TMqttBridge(core::TModuleFeed& feed, TMqttBridgeOptions options)
    : FFeed(feed), FOptions(std::move(options)) {
  FStatus.Enabled = true;
  FStatus.State = "module";
  FStatus.Broker = FOptions.Config.Broker.Text();
  FStatus.DiscoveryPrefix = FOptions.Config.DiscoveryPrefix;
  FStatus.Commands = FOptions.Config.Commands;
  FStatus.BaseTopic = FOptions.Config.BaseTopic;
  FStatus.ClientId = FOptions.Config.ClientId;
}

TMqttBridge::~TMqttBridge() { Stop(); }

// A second call while the thread is running does nothing. The worker and the subscription are made
// before the thread because Run uses the subscription at once, and the client it creates hands
// commands to the worker.
void TMqttBridge::Start() {
  if (FThread.joinable()) return;
  FWorker = std::make_unique<TMqttCommandWorker>(FOptions.CommandQueueLimit,
                                                 [this](TMqttCommandJob& job) { RunCommand(job); });
  FSubscription = FFeed.Subscribe("mqtt", 256);
  FThread = std::thread([this] { Run(); });
}

// Closing the subscription ends the loop in Run, so the join comes next and no new client can
// appear after it. The worker object is destroyed only after the client has ended, because
// Received uses it from the network thread. Each step tolerates a missing object, so calling this
// twice, or without Start, is harmless.
void TMqttBridge::Stop() {
  if (FSubscription) FSubscription->Close();
  if (FThread.joinable()) FThread.join();
  if (FWorker) FWorker->Stop();
  EndClient();
  FWorker.reset();
  FSubscription.reset();
}

// The client says offline, leaves the broker cleanly and goes.
void TMqttBridge::EndClient() {
  // The client is taken out under the lock but stopped outside it, since its callbacks may need
  // FMutex through Said while it is stopping.
  std::shared_ptr<TMqttClient> client;
  {
    std::lock_guard<std::mutex> g(FMutex);
    client = std::move(FClient);
    FClient.reset();
  }
  if (!client) return;
  client->Outbox().SetRetained(FTopics.Availability(), "offline");
  client->Stop();
}

std::shared_ptr<TMqttClient> TMqttBridge::Client() const {
  std::lock_guard<std::mutex> g(FMutex);
  return FClient;
}

// With a client, the connection fields come from it live; without one, the stored values stand.
// The client is asked while FMutex is held, which is the lock order the header sets.
TMqttBridgeStatus TMqttBridge::Status() const {
  std::lock_guard<std::mutex> g(FMutex);
  TMqttBridgeStatus s = FStatus;
  if (FClient) {
    const TMqttClientStatus c = FClient->Status();
    s.State = ClientStateName(c.State);
    s.SinceMs = c.SinceMs;
    s.NextAttemptMs = c.State == TMqttClientState::Waiting ? c.NextAttemptMs : 0;
    s.Protocol = c.Protocol;
    s.Published = c.Published;
    s.LastPublishMs = c.LastPublishMs;
    std::string availability;
    // The value shown is the one last put in the outbox for the will topic, the same topic Publish
    // and EndClient write.
    if (FClient->Outbox().Retained(FClient->Options().WillTopic, availability)) s.Availability = availability;
  }
  return s;
}

// Info messages leave LastError as it was. Say is called after the lock is released, so a handler
// may call Status without deadlocking.
void TMqttBridge::Said(const TMqttText& text, TMqttSeverity severity) {
  if (severity != TMqttSeverity::Info) {
    std::lock_guard<std::mutex> g(FMutex);
    FStatus.LastError = text;
    FStatus.LastErrorMs = core::TModuleFeed::NowMs();
  }
  if (FOptions.Say) FOptions.Say(text, severity);
}

// ---- the bridge thread: the feed to the retained topics --------------------------------

void TMqttBridge::Run() {
  SetCurrentThreadName("MQTT bridge");
  TModuleEvent e;
  while (!FSubscription->Closed()) {
    // A wait that brings no event goes back to the loop condition, where a closed subscription
    // ends the thread.
    if (!FSubscription->Next(e, std::chrono::seconds(60))) continue;
    switch (e.Type) {
      case TModuleEventType::Picture:
        FPicture = e.Picture;
        break;
      case TModuleEventType::Link:
        FLink = e.Link;
        break;
      case TModuleEventType::Resync:
        // A resync replaces both the picture and the link with the feed's current ones instead of
        // relying on single events.
        FPicture = FFeed.Picture();
        FLink = FFeed.LastLink().Link;
        break;
      default: continue;  // pictures carry the I/O; commands are not states
    }
    // A link change that arrives before the first picture is only remembered.
    if (FPicture) Publish();
  }
}

// Runs after each picture, link or resync event and writes the complete set of topics each time,
// not just what changed.
void TMqttBridge::Publish() {
  const core::TModulePicture& p = *FPicture;
  const std::string id = p.Info.Valid ? p.ModuleId() : std::string();
  // An empty id never causes a switch, so a picture without valid identity keeps the present
  // client and topics.
  if (!id.empty() && id != FModuleId) SwitchModule(id);
  std::shared_ptr<TMqttClient> client = Client();
  if (!client) return;
  TMqttOutbox& out = client->Outbox();
  // A picture whose identity is not valid has an empty id, which differs from FModuleId, so the
  // known module is reported offline.
  const bool available = id == FModuleId && ModuleAvailable(p, FLink);
  out.SetRetained(FTopics.Availability(), available ? "online" : "offline");
  if (id != FModuleId || !p.Valid) return;  // keep the last confirmed values
  for (const TMqttRetained& m : StateMessages(FTopics, p, available)) out.SetRetained(m.Topic, m.Payload);
  if (!FOptions.Config.DiscoveryPrefix.empty()) {
    TMqttDiscoveryOptions d;
    d.Prefix = FOptions.Config.DiscoveryPrefix;
    d.Commands = FOptions.Config.Commands;
    d.ProgramVersion = FOptions.ProgramVersion;
    for (const TMqttRetained& m : DiscoveryMessages(FTopics, p, d)) out.SetRetained(m.Topic, m.Payload);
  }
}

// A module (a new identity): a client of its own with its base topic, will and client id.
void TMqttBridge::SwitchModule(const std::string& moduleId) {
  // Must come before FTopics is replaced: EndClient writes "offline" to the old module's
  // availability topic, which it takes from FTopics.
  EndClient();
  FModuleId = moduleId;
  FTopics = TMqttTopics(BaseTopicFor(FOptions.Config, moduleId));
  const TMqttConfig& c = FOptions.Config;
  TMqttClientOptions o;
  o.Broker = c.Broker;
  o.ClientId = ClientIdFor(c, moduleId);
  o.User = c.User;
  o.Password = c.Password;
  o.CaFile = c.CaFile;
  o.CaPath = c.CaPath;
  o.CertFile = c.CertFile;
  o.KeyFile = c.KeyFile;
  // The will uses the same topic as Publish, so a lost connection shows up where subscribers
  // already look for availability.
  o.WillTopic = FTopics.Availability();
  o.KeepAliveS = FOptions.KeepAliveS;
  o.ConnectTimeoutMs = FOptions.ConnectTimeoutMs;
  o.FirstRetryMs = FOptions.FirstRetryMs;
  o.MaxRetryMs = FOptions.MaxRetryMs;
  if (c.Commands) o.Subscriptions = FTopics.CommandFilters();
  if (!c.DiscoveryPrefix.empty()) o.Subscriptions.push_back(HomeAssistantStatusTopic(c.DiscoveryPrefix));
  // The callback keeps its own copy because it runs on the network thread, while FTopics belongs
  // to the bridge thread and changes with the module.
  const TMqttTopics topics = FTopics;
  auto client = std::make_shared<TMqttClient>(
      o, [this, topics](TMqttClient& cl, const TMqttIncoming& m) { Received(cl, m, topics); },
      [this](const TMqttText& text, TMqttSeverity severity) { Said(text, severity); });
  {
    std::lock_guard<std::mutex> g(FMutex);
    FStatus.BaseTopic = FTopics.Base();
    FStatus.ClientId = o.ClientId;
  }
  TMqttText error;
  // Start runs without FMutex, as its callbacks may take it. FClient is set only on success; after
  // a failure it stays null and Status shows the stored "error" state.
  if (!client->Start(error)) {
    {
      std::lock_guard<std::mutex> g(FMutex);
      FStatus.State = "error";
    }
    Said(error, TMqttSeverity::Error);
    return;
  }
  std::lock_guard<std::mutex> g(FMutex);
  FClient = std::move(client);
}

// ---- the client's network thread: what the broker brings ---------------------------------

void TMqttBridge::Received(TMqttClient& client, const TMqttIncoming& m, const TMqttTopics& topics) {
  // Handles Home Assistant's status topic first, even when commands are not allowed, since that
  // subscription depends only on the discovery prefix.
  const std::string& prefix = FOptions.Config.DiscoveryPrefix;
  if (!prefix.empty() && m.Topic == HomeAssistantStatusTopic(prefix)) {
    // Home Assistant started again: it needs the discovery and the states anew.
    if (m.Payload == "online") client.Outbox().RepublishAll();
    return;
  }
  if (!FOptions.Config.Commands) return;
  TMqttCommandJob job;
  job.Command.Topic = topics.ParseCommand(m.Topic);
  if (job.Command.Topic.Kind == TMqttCommandKind::None) return;
  job.Command.Payload = m.Payload;
  job.Command.CorrelationData = m.CorrelationData;
  job.Command.HasCorrelation = m.HasCorrelation;
  // A reply goes to a valid topic outside our own, so a request cannot forge our states.
  if (!m.ResponseTopic.empty() && mosquitto_pub_topic_check(m.ResponseTopic.c_str()) == MOSQ_ERR_SUCCESS &&
      m.ResponseTopic.compare(0, topics.Base().size() + 1, topics.Base() + "/") != 0)
    job.Command.ResponseTopic = m.ResponseTopic;
  // The error topic comes from the client that received the command, so the answer stays under
  // that module's base topic even if the bridge switches meanwhile.
  job.ErrorTopic = topics.Error();
  // Held weakly, so a waiting job does not keep a replaced client alive; Answer drops the replies
  // when it is gone.
  job.Client = client.weak_from_this();
  // A command kept by the broker would switch the output again at every reconnect.
  if (m.Retained) {
    // Answered on the error topic only; the response topic gets nothing for a retained command.
    client.Outbox().Send(Message(job.ErrorTopic, CommandErrorJson(job.Command,
                                                                  "a retained command is ignored: publish commands without retain",
                                                                  core::TModuleFeed::NowMs())));
    return;
  }
  TMqttCommandWorker* worker = FWorker.get();
  // A refused job is answered right here on the network thread, because RunCommand will never see
  // it.
  if (worker == nullptr || !worker->Submit(job)) {
    const std::string reason = "too many commands are waiting, or the bridge is stopping; try again later";
    client.Outbox().Send(Message(job.ErrorTopic, CommandErrorJson(job.Command, reason, core::TModuleFeed::NowMs())));
    if (!job.Command.ResponseTopic.empty()) client.Outbox().Send(Response(job.Command, false, reason));
  }
}

// ---- the worker thread: the command path ----------------------------------------------------

void TMqttBridge::RunCommand(TMqttCommandJob& job) {
  // The command is checked against the feed's picture and link at the time it runs, not when it
  // arrived, as it may have waited in the queue. FPicture and FLink are not used because they
  // belong to the bridge thread. When the check fails nothing is executed.
  core::TXMLCommandParams params;
  std::string reason;
  bool done = false;
  if (CommandParams(job.Command, *FFeed.Picture(), FFeed.LastLink().Link, params, reason)) {
    std::string reply;
    // Without an Execute function the command counts as not confirmed. The reply text is not
    // passed on.
    done = FOptions.Execute && FOptions.Execute(params, reply);
    if (!done) reason = NotConfirmedReason;
  }
  Answer(job, done, reason);
}

// A failure is recorded in the status even if the client has gone. Success is silent unless the
// request named a response topic.
void TMqttBridge::Answer(TMqttCommandJob& job, bool done, const std::string& reason) {
  if (!done) {
    std::lock_guard<std::mutex> g(FMutex);
    FStatus.LastCommandError = job.Command.Topic.Name + ": " + reason;
    FStatus.LastCommandErrorMs = core::TModuleFeed::NowMs();
  }
  std::shared_ptr<TMqttClient> client = job.Client.lock();
  if (!client) return;
  if (!done) client->Outbox().Send(Message(job.ErrorTopic, CommandErrorJson(job.Command, reason, core::TModuleFeed::NowMs())));
  if (!job.Command.ResponseTopic.empty()) client->Outbox().Send(Response(job.Command, done, reason));
}

}  // namespace tarvo::mqtt
