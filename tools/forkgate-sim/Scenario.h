#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Data.h"
#include "platform/Network.h"
#include "platform/PropertyList.h"

namespace scenario {

// A scenario as the reader accepts it: every value checked and converted, so that running it
// cannot meet bad input.

struct Process {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  std::uint32_t euid = 0;
  std::optional<std::string> path;
};

struct Interface {
  std::string name;
  platform::NWInterfaceType type = platform::NWInterfaceType::other;
  std::vector<std::string> addresses;
};

// Who a file belongs to: the host application's user, root, or some other user.
enum class FileOwner { host, root, other };

struct FileContent {
  std::string text;
  std::uint32_t mode = 0644;
  FileOwner owner = FileOwner::host;
};

struct Machine {
  std::vector<Process> processes;
  std::vector<std::pair<std::string, std::optional<std::string>>> bundles;
  std::vector<Interface> interfaces;
  std::optional<std::vector<std::string>> initialPath;
  std::vector<std::optional<std::string>> vpnConfigurations;
  std::optional<std::string> vpnConfigurationsError;
  std::optional<platform::PlistDictionary> providerConfiguration;
  bool groupContainer = true;
  std::vector<std::pair<std::string, FileContent>> files;
  std::uint32_t hostUser = 501;
};

// The audit token a flow carries: none, the one the process table makes for a pid, or given
// bytes.
struct NoToken {};
struct TokenOfPid {
  std::int32_t pid = 0;
};
using AuditTokenSpec = std::variant<NoToken, TokenOfPid, platform::Data>;

// The remote endpoint of a flow: none, a host endpoint, or an endpoint of another kind.
struct NoEndpoint {};
struct HostEndpoint {
  std::string host;
  std::string port;
};
struct OtherEndpoint {};
using EndpointSpec = std::variant<NoEndpoint, HostEndpoint, OtherEndpoint>;

enum class FlowProtocol { tcp, udp };

// --- Steps, one type per action.
struct StartFilter {
  std::optional<std::string> error;
};
struct StopFilter {
  long reason = 0;
};
struct StartProxy {};
struct StopProxy {
  long reason = 0;
};
struct Sleep {};
struct Wake {};
struct SettingsResults {
  std::vector<std::optional<std::string>> results;
};
struct ReportPath {
  std::vector<std::string> interfaceNames;
};
struct WriteFile {
  std::string path;
  FileContent content;
};
struct Symlink {
  std::string path;
  std::string target;
};
struct RemoveFile {
  std::string path;
};
struct Notify {
  std::string name;
};
struct ProxyFlow {
  std::string id;
  FlowProtocol protocol = FlowProtocol::tcp;
  std::optional<std::string> signingIdentifier;
  AuditTokenSpec auditToken;
  EndpointSpec endpoint;
  std::optional<std::string> openError;
};
struct FilterFlow {
  std::string id;
  AuditTokenSpec auditToken;
  bool socket = true;
  int socketType = 1;
  EndpointSpec endpoint;
};
struct OutboundData {
  std::string flow;
  std::uint64_t offset = 0;
  std::size_t bytes = 0;
};
struct ConnectionState {
  std::string flow;
  platform::NWConnectionStateKind state = platform::NWConnectionStateKind::setup;
  std::optional<std::string> error;
};
struct AppSend {
  std::string flow;
  std::size_t bytes = 0;
};
struct AppClose {
  std::string flow;
};
struct AppReadError {
  std::string flow;
  std::string error;
};
struct RemoteSend {
  std::string flow;
  std::size_t bytes = 0;
  bool complete = false;
};
struct RemoteClose {
  std::string flow;
};
struct RemoteError {
  std::string flow;
  std::string error;
};
struct AppMessage {
  std::string bytes;
};
struct Advance {
  double seconds = 0;
};
struct DumpFile {
  std::string path;
};
struct DumpState {};
// A line that says what happens next, for the person reading the run.
struct Scene {
  std::string title;
};

using Step =
    std::variant<StartFilter, StopFilter, StartProxy, StopProxy, Sleep, Wake, SettingsResults,
                 ReportPath, WriteFile, Symlink, RemoveFile, Notify, ProxyFlow, FilterFlow,
                 OutboundData, ConnectionState, AppSend, AppClose, AppReadError, RemoteSend,
                 RemoteClose, RemoteError, AppMessage, Advance, DumpFile, DumpState, Scene>;

struct Scenario {
  Machine machine;
  std::vector<Step> steps;
};

}  // namespace scenario
