#include "core_fixture.hpp"
