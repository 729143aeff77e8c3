// The timeline kernel's own exchange-form builder, shared with these tests rather than copied.
#include "../../../velmor_timeline/tests/support/kernel_fixture.cpp"
