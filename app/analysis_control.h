#pragma once
// The analyses running in this process: the model gate they share, and the
// flags that stop them all at once ("停止分析").

#include "media/model_gate.h"
#include "platform/cancel.h"

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace lumbra {

class AnalysisControl {
 public:
  // One analyze call, registered for as long as it lives.
  class Run {
   public:
    Run(AnalysisControl& owner);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    const std::shared_ptr<platform::CancelFlag>& flag() const { return *entry_; }
    bool stopped() const { return (*entry_)->raised(); }
    ModelGate& gate() const { return owner_.gate(); }

   private:
    AnalysisControl& owner_;
    std::list<std::shared_ptr<platform::CancelFlag>>::iterator entry_;
  };

  ModelGate& gate() { return gate_; }
  // Raises the flag of every run going; answers how many it stopped.
  std::size_t cancel_all();

 private:
  ModelGate gate_;
  std::mutex mutex_;
  std::list<std::shared_ptr<platform::CancelFlag>> running_;
};

}  // namespace lumbra
