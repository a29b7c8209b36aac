#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/NEAppProxyFlow.h"
#include "sim/SimDispatcher.h"
#include "sim/SimEvents.h"

namespace sim {

class SimSystem;

// A remote endpoint of a kind other than a host endpoint.
class SimOtherEndpoint : public platform::NWEndpoint {};

// What both kinds of application flow share: the metadata, the open and the two closes. Every
// completion runs once, on the flow's own serial queue (the OS's flow machinery), in the
// context of the flow.
class SimAppFlowCore {
 public:
  SimAppFlowCore(SimSystem& system, std::string id, platform::NEFlowMetaData metaData,
                 std::optional<platform::Error> openError);

  const std::string& id() const { return id_; }
  const platform::NEFlowMetaData& metaData() const { return metaData_; }

  void open(std::shared_ptr<platform::NWHostEndpoint> localEndpoint,
            platform::NEAppProxyFlow::Completion completion);
  void closeRead(std::optional<platform::Error> error);
  void closeWrite(std::optional<platform::Error> error);

  int openCount() const { return openCount_; }
  // The open completed without an error.
  bool isOpen() const { return *opened_; }
  const std::shared_ptr<platform::NWHostEndpoint>& localEndpoint() const { return localEndpoint_; }
  // The error of every closeReadWithError / closeWriteWithError call, in order.
  const std::vector<std::optional<platform::Error>>& readCloses() const { return readCloses_; }
  const std::vector<std::optional<platform::Error>>& writeCloses() const { return writeCloses_; }

  // Runs work on the flow's queue in the context of the flow.
  void post(std::function<void()> work);
  SimEventLog& events() { return events_; }

 private:
  SimDispatcher& dispatcher_;
  SimEventLog& events_;
  std::shared_ptr<platform::DispatchQueue> queue_;
  std::string id_;
  platform::NEFlowMetaData metaData_;
  std::optional<platform::Error> openError_;
  int openCount_ = 0;
  std::shared_ptr<bool> opened_ = std::make_shared<bool>(false);
  std::shared_ptr<platform::NWHostEndpoint> localEndpoint_;
  std::vector<std::optional<platform::Error>> readCloses_;
  std::vector<std::optional<platform::Error>> writeCloses_;
};

// A TCP flow of an application, whose application side the test plays. Built on the installed
// SimSystem.
//
// Reads wait for the application: appSend completes a read with bytes, appClose with empty data
// (and every later read the same), appReadError with an error; what the application sends
// before a read is asked for waits in order. Writes are recorded and complete successfully
// unless the test sets a write error. Closing the reading side fails a waiting read with
// "not connected"; after closing the writing side, writes fail the same way.
class SimTCPFlow : public platform::NEAppProxyTCPFlow {
 public:
  SimTCPFlow(platform::NEFlowMetaData metaData,
             std::shared_ptr<platform::NWEndpoint> remoteEndpoint,
             std::optional<platform::Error> openError = std::nullopt, std::string id = {});

  // --- The platform operations.
  const platform::NEFlowMetaData& metaData() const override { return core_.metaData(); }
  void openWithLocalEndpoint(std::shared_ptr<platform::NWHostEndpoint> localEndpoint,
                             Completion completion) override;
  void closeReadWithError(std::optional<platform::Error> error) override;
  void closeWriteWithError(std::optional<platform::Error> error) override;
  std::shared_ptr<platform::NWEndpoint> remoteEndpoint() const override { return remote_; }
  void readData(ReadCompletion completion) override;
  void write(platform::Data data, Completion completion) override;

  // --- What the system did.
  const SimAppFlowCore& record() const { return core_; }
  const std::string& id() const { return core_.id(); }
  int readCount() const { return readCount_; }
  std::size_t pendingReadCount() const { return reads_.size(); }
  // Each write's bytes kept, in order, and all of them concatenated.
  const std::vector<platform::Data>& writes() const { return writes_; }
  platform::Data writtenBytes() const;
  // The number of bytes written, also of the writes no longer kept.
  std::size_t writtenByteCount() const { return writtenByteCount_; }
  // Moves the bytes of the latest write kept out of the record (empty when there is none).
  platform::Data takeLatestWrite();

  // --- The test's side.
  void appSend(platform::Data data);
  void appClose();
  void appReadError(platform::Error error);
  // While set (for long relays), each write replaces the one kept before and records no
  // "written" event, so that a relay of any length holds no more than its latest chunk; writes
  // are still counted.
  void setBulkRelay(bool bulk) { bulkRelay_ = bulk; }
  // While set, writes complete with this error and write nothing.
  void setWriteError(std::optional<platform::Error> error) { writeError_ = std::move(error); }

 private:
  struct AppInput {
    std::optional<platform::Data> data;  // empty data: the application closed its side
    std::optional<platform::Error> error;
  };
  void satisfyReads();

  SimAppFlowCore core_;
  std::shared_ptr<platform::NWEndpoint> remote_;
  int readCount_ = 0;
  std::deque<ReadCompletion> reads_;
  std::deque<AppInput> input_;
  bool appClosed_ = false;
  std::vector<platform::Data> writes_;
  std::size_t writtenByteCount_ = 0;
  bool bulkRelay_ = false;
  std::optional<platform::Error> writeError_;
};

// A UDP flow of an application: open and closes, recorded. Built on the installed SimSystem.
class SimUDPFlow : public platform::NEAppProxyUDPFlow {
 public:
  SimUDPFlow(platform::NEFlowMetaData metaData,
             std::optional<platform::Error> openError = std::nullopt, std::string id = {});

  const platform::NEFlowMetaData& metaData() const override { return core_.metaData(); }
  void openWithLocalEndpoint(std::shared_ptr<platform::NWHostEndpoint> localEndpoint,
                             Completion completion) override {
    core_.open(std::move(localEndpoint), std::move(completion));
  }
  void closeReadWithError(std::optional<platform::Error> error) override {
    core_.closeRead(std::move(error));
  }
  void closeWriteWithError(std::optional<platform::Error> error) override {
    core_.closeWrite(std::move(error));
  }

  const SimAppFlowCore& record() const { return core_; }
  const std::string& id() const { return core_.id(); }

 private:
  SimAppFlowCore core_;
};

// The id of a flow made by the sim, or empty for any other flow.
std::string simFlowId(const platform::NEAppProxyFlow& flow);

}  // namespace sim
