#pragma once
// The analyses running in this process: the model gate and the place lookup
// they share, and the flags that stop them all at once ("停止分析").

#include "media/geocoder.h"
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
    Geocoder& geocoder() const { return owner_.geocoder(); }

   private:
    AnalysisControl& owner_;
    std::list<std::shared_ptr<platform::CancelFlag>>::iterator entry_;
  };

  ModelGate& gate() { return gate_; }
  // One for the program: a free service's pace and the places learnt hold
  // across runs. Made when first asked for, since it reads its cache.
  Geocoder& geocoder();
  // Raises the flag of every run going; answers how many it stopped.
  std::size_t cancel_all();

 private:
  ModelGate gate_;
  std::mutex mutex_;
  std::unique_ptr<Geocoder> geocoder_;  // under mutex_
  std::list<std::shared_ptr<platform::CancelFlag>> running_;
};

}  // namespace lumbra
