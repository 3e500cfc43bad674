// The bridge's messages in both languages.
#include "mqtt/uMqttMessages.h"

namespace tarvo::mqtt {

namespace {

// Adds the quotes without escaping what is inside: the result is for reading, not for JSON.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// The reason comes in both languages and each half takes its own. It stands in brackets in
// mid-sentence, so it must be a fragment without a full stop.
TMqttText MsgBadUrl(const std::string& url, const TMqttText& why) {
  return {"MQTT: adresa brokeru " + Quoted(url) + " není platná (" + why.Czech +
              "); zadejte ji jako mqtt://počítač:port nebo mqtts://počítač:port. Most k MQTT neběží.",
          "MQTT: the broker address " + Quoted(url) + " is not valid (" + why.English +
              "); give it as mqtt://host:port or mqtts://host:port. The MQTT bridge is not running."};
}

// Takes no argument, so the address, with the password it may hold, cannot get into the message.
TMqttText MsgUrlWithCredentials() {
  return {"MQTT: adresa brokeru nesmí obsahovat jméno ani heslo; jméno zadejte v --mqtt-user (MqttUser), heslo v "
          "proměnné TARVOFX_MQTT_PASSWORD nebo v souboru --mqtt-password-file. Most k MQTT neběží.",
          "MQTT: the broker address must not hold a user name or password; give the user with --mqtt-user "
          "(MqttUser) and the password in the environment variable TARVOFX_MQTT_PASSWORD or a file named by "
          "--mqtt-password-file. The MQTT bridge is not running."};
}

// "discovery" selects the prefix wording; any other value, "base" included, speaks of the base
// topic. A new kind of topic needs its own case here.
TMqttText MsgBadTopic(const std::string& what, const std::string& value, const TMqttText& why) {
  const bool prefix = what == "discovery";
  return {std::string("MQTT: ") + (prefix ? "předpona objevování " : "základní téma ") + Quoted(value) +
              " nelze použít (" + why.Czech + "). Most k MQTT neběží.",
          std::string("MQTT: the ") + (prefix ? "discovery prefix " : "base topic ") + Quoted(value) +
              " cannot be used (" + why.English + "). The MQTT bridge is not running."};
}

// Gives the reason but not the id, which at this point may be longer than 256 bytes or not valid
// UTF-8.
TMqttText MsgBadClientId(const TMqttText& why) {
  return {"MQTT: identifikátor klienta nelze použít (" + why.Czech + "). Most k MQTT neběží.",
          "MQTT: the client id cannot be used (" + why.English + "). The MQTT bridge is not running."};
}

// The reason is a single text used in both languages, so a system error text appears in the Czech
// message as it is.
TMqttText MsgFileUnreadable(const std::string& what, const std::string& path, const std::string& why) {
  // The keys are "ca", "cert" and "key"; whatever matches none of them, such as "password", is
  // reported as the password file. A misspelt key would therefore name the wrong file.
  const bool ca = what == "ca", cert = what == "cert", key = what == "key";
  const std::string cz = ca ? "soubor certifikační autority" : cert ? "soubor certifikátu klienta"
                         : key ? "soubor klíče klienta" : "soubor s heslem";
  const std::string en = ca ? "the CA file" : cert ? "the client certificate file" : key ? "the client key file"
                                                                                     : "the password file";
  return {"MQTT: " + cz + " " + path + " nelze číst (" + why + "). Most k MQTT neběží.",
          "MQTT: " + en + " " + path + " cannot be read (" + why + "). The MQTT bridge is not running."};
}

// Serves both cases, a certificate without a key and a key without a certificate, so the wording
// has to fit either.
TMqttText MsgCertWithoutKey() {
  return {"MQTT: certifikát klienta a jeho klíč se zadávají spolu (--mqtt-cert a --mqtt-key). Most k MQTT neběží.",
          "MQTT: a client certificate needs its key and the key its certificate (--mqtt-cert with --mqtt-key). "
          "The MQTT bridge is not running."};
}

// A note, not a refusal: PrepareMqttConfig adds it to the notes and carries on, so it does not say
// that the bridge is stopped.
TMqttText MsgTlsFilesIgnored() {
  return {"MQTT: soubory TLS (--mqtt-ca, --mqtt-cert, --mqtt-key) platí jen pro mqtts://; spojení mqtt:// je "
          "nešifrované a nepoužívá je.",
          "MQTT: the TLS files (--mqtt-ca, --mqtt-cert, --mqtt-key) apply to mqtts:// only; the mqtt:// "
          "connection is not encrypted and does not use them."};
}

// The mode is printed as the caller formatted it. The advised 600 leaves reading and writing to
// the owner and nothing to group or others.
TMqttText MsgPasswordFileOpen(const std::string& path, const std::string& octal) {
  return {"MQTT: soubor s heslem " + path + " mohou číst i jiní (práva " + octal +
              "); heslo z něj nepoužiji. Omezte ho na sebe: chmod 600 " + path + ". Most k MQTT neběží.",
          "MQTT: the password file " + path + " can be read by others (mode " + octal +
              "), so its password is not used. Make it yours alone: chmod 600 " + path +
              ". The MQTT bridge is not running."};
}

// Kept apart from the message about the mode, because chmod on one's own account does not help
// with a file that belongs to someone else.
TMqttText MsgPasswordFileOwner(const std::string& path) {
  return {"MQTT: soubor s heslem " + path + " patří jinému uživateli; heslo z něj nepoužiji. Most k MQTT neběží.",
          "MQTT: the password file " + path + " belongs to another user, so its password is not used. "
          "The MQTT bridge is not running."};
}

// Given when the file was read without a problem but held no text, so there is no system reason to
// show.
TMqttText MsgPasswordFileEmpty(const std::string& path) {
  return {"MQTT: soubor s heslem " + path + " je prázdný. Most k MQTT neběží.",
          "MQTT: the password file " + path + " is empty. The MQTT bridge is not running."};
}

// The password may have come from the environment or from the file, so the text names neither
// source.
TMqttText MsgPasswordWithoutUser() {
  return {"MQTT: heslo je zadáno, ale jméno ne; zadejte i --mqtt-user (MqttUser). Most k MQTT neběží.",
          "MQTT: a password is given but no user; give --mqtt-user (MqttUser) as well. "
          "The MQTT bridge is not running."};
}

// The broker is printed as the caller names it, here and in the link messages below. Unlike the
// refusals of settings above, none of these says that the bridge is not running.
TMqttText MsgConnected(const std::string& broker) {
  return {"MQTT: připojeno k brokeru " + broker, "MQTT: connected to the broker " + broker};
}

// The 30 s is plain text in both languages and not taken from a constant, so it has to be changed
// by hand if the longest wait between attempts changes.
TMqttText MsgUnreachable(const std::string& broker, const std::string& why) {
  return {"MQTT: broker " + broker + " není dostupný (" + why + "); zkouším to znovu, nejdéle po 30 s.",
          "MQTT: the broker " + broker + " cannot be reached (" + why + "); trying again, at most 30 s apart."};
}

// For a link that was up before, where MsgUnreachable is for one that could not be made.
TMqttText MsgLost(const std::string& broker, const std::string& why) {
  return {"MQTT: spojení s brokerem " + broker + " se přerušilo (" + why + "); připojuji znovu.",
          "MQTT: the connection to the broker " + broker + " was lost (" + why + "); reconnecting."};
}

// Names both places a password can come from, since the message is not told which one was used;
// the environment variable wins when both are set.
TMqttText MsgRefusedCredentials(const std::string& broker) {
  return {"MQTT: broker " + broker + " odmítl jméno nebo heslo; opravte --mqtt-user a heslo "
          "(TARVOFX_MQTT_PASSWORD nebo --mqtt-password-file).",
          "MQTT: the broker " + broker + " refused the user name or password; correct --mqtt-user and the "
          "password (TARVOFX_MQTT_PASSWORD or --mqtt-password-file)."};
}

// Brokers may answer "not authorised" to a wrong password as well as to missing rights, so the
// text sends the reader to both the credentials and the access rules.
TMqttText MsgRefusedNotAuthorized(const std::string& broker) {
  return {"MQTT: broker " + broker + " připojení nepovolil; zkontrolujte jméno a heslo (--mqtt-user, "
          "TARVOFX_MQTT_PASSWORD nebo --mqtt-password-file) a práva u brokeru.",
          "MQTT: the broker " + broker + " did not authorise the connection; check the user name and password "
          "(--mqtt-user, TARVOFX_MQTT_PASSWORD or --mqtt-password-file) and the broker's access rules."};
}

// Shows the id, because with no id configured ClientIdFor makes one from the module's id and the
// person may never have seen it.
TMqttText MsgRefusedClientId(const std::string& broker, const std::string& clientId) {
  return {"MQTT: broker " + broker + " odmítl identifikátor klienta \"" + clientId +
              "\"; zvolte jiný v --mqtt-client-id.",
          "MQTT: the broker " + broker + " refused the client id \"" + clientId +
              "\"; choose another with --mqtt-client-id."};
}

// For a refusal without a more exact message of its own; the reason is one text for both
// languages.
TMqttText MsgRefused(const std::string& broker, const std::string& why) {
  return {"MQTT: broker " + broker + " odmítl připojení (" + why + "); zkouším to znovu.",
          "MQTT: the broker " + broker + " refused the connection (" + why + "); trying again."};
}

// Without a CA file PrepareMqttConfig selects the system's certificate directory, so a broker with
// a certificate from a private authority fails until --mqtt-ca names that authority's file.
TMqttText MsgTlsFailed(const std::string& broker, const std::string& why) {
  return {"MQTT: zabezpečené spojení s brokerem " + broker + " se nepodařilo (" + why +
              "); zkontrolujte --mqtt-ca a certifikát brokeru.",
          "MQTT: the secure connection to the broker " + broker + " failed (" + why +
              "); check --mqtt-ca and the broker's certificate."};
}

// Response topics and correlation data are MQTT 5 properties, so under 3.1.1 a command cannot say
// where its result should go.
TMqttText MsgProtocolFallback(const std::string& broker) {
  return {"MQTT: broker " + broker + " nezná MQTT 5; používám MQTT 3.1.1 (bez témat odpovědí).",
          "MQTT: the broker " + broker + " does not speak MQTT 5; using MQTT 3.1.1 (without response topics)."};
}

// A status fragment, without the "MQTT:" prefix or a full stop. The identity matters because the
// default base topic and client id are both made from the module's id.
TMqttText MsgWaitingForModule() {
  return {"čekám na identitu modulu", "waiting for the module's identity"};
}

}  // namespace tarvo::mqtt
