#pragma once
// How the agent starts the worker thread of a job. Tests put a starter in its
// place that fails the way the system refuses a new thread (Boost.Thread throws
// boost::thread_resource_error then).

#include <boost/thread/thread.hpp>
#include <functional>

namespace job_thread {

using Starter = std::function<boost::thread(std::function<void()> work)>;

// Makes the agent start its workers with the given starter (an empty one
// restores the real thread); returns the one used so far, also empty for the
// real thread. Called only while no job is being started.
Starter replaceStarter(Starter starter);

}  // namespace job_thread
