// bench_sleeper: the microservice of the supervisor benchmark. It does
// nothing but wait, so what is measured is the supervisor alone.
#include <unistd.h>

int main()
{
    for (;;)
        ::pause();
}
