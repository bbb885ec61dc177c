// Waiting in tests for something that another thread or process makes happen.
//
// Every wait polls with a short pause and ends at a generous deadline: a test waits for an event,
// never for a fixed time.
#ifndef TEST_HARNESS_WAIT_H
#define TEST_HARNESS_WAIT_H

#include <functional>
#include <string>

namespace common_testing
{
// Calls done every 10 ms until it returns true or timeout_s seconds have passed; done's last value
// (it is called once more at the deadline).
bool wait_for(const std::function<bool()>& done, double timeout_s = 20.0);

// Waits until the file at path (a program's standard output and error) contains text; false after
// timeout_s seconds, or as soon as running (when given) returns false and the file still lacks the
// text. running is asked before each read, so text written just before the program ended counts.
bool wait_for_text(const std::string& path, const std::string& text, double timeout_s,
                   const std::function<bool()>& running = nullptr);

}  // namespace common_testing

#endif  // TEST_HARNESS_WAIT_H
