// Account slots: the mutation check, each set-up step, slot events and
// the change mask.
#include <gtest/gtest.h>
