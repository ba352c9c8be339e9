#pragma once

#include <functional>

namespace orvex {

// Told when each step of a long operation (a connect, say) begins and ends,
// so that a measurement can tell where the time goes. Empty in the product:
// a mark then costs one test of an empty function.
using StepMarks = std::function<void(const char *step, bool begins)>;

// Marks a step's beginning now and its end when it goes out of scope, also
// when the step fails. Lives in a coroutine's frame across its waits.
class MarkedStep
{
public:
    MarkedStep(const StepMarks &marks, const char *step)
        : m_marks(marks)
        , m_step(step)
    {
        if (m_marks)
            m_marks(m_step, true);
    }
    ~MarkedStep()
    {
        if (m_marks)
            m_marks(m_step, false);
    }
    MarkedStep(const MarkedStep &) = delete;
    MarkedStep &operator=(const MarkedStep &) = delete;

private:
    const StepMarks &m_marks;
    const char *m_step;
};

} // namespace orvex
