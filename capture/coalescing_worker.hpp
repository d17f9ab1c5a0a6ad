#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

// Runs jobs one at a time on a detached thread that never holds up the end of the program.
// A job handed in while another runs is kept to run right after it, replacing any job kept
// before: a burst of requests costs one thread and at most one more run, and the last
// request always gets a run that starts after it was made.
class CoalescingWorker {
public:
    CoalescingWorker();

    // The failure's description when no thread could be started; the job is then not run.
    std::optional<std::string> run(std::function<void()> job);

private:
    struct State;
    std::shared_ptr<State> _state;  // shared with the thread, which may outlive this
};

}  // namespace velmora
