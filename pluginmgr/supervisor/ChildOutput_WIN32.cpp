// Windows: the children's output is not captured. Serving many children's
// pipes from one thread there needs overlapped named pipes and a completion
// port (anonymous pipes cannot be waited on together); until that exists the
// children keep the host's own streams, as they did before, rather than get
// a thread each.
#include "supervisor/ChildOutput.h"

namespace qrn {

class ChildOutput::Impl
{};

ChildOutput::ChildOutput(ChildOutputSettings) : impl_(std::make_unique<Impl>())
{
}

ChildOutput::~ChildOutput() = default;

ChildOutput::Pipes ChildOutput::open(const std::string&, unsigned long long)
{
    return {};
}

void ChildOutput::release(unsigned long long)
{
}

void ChildOutput::closeChildEnds(Pipes& pipes)
{
    pipes = {};
}

void ChildOutput::flush()
{
}

} // namespace qrn
