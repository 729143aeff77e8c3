// The one copy of the members that velmor_base/json.hpp declares shared.
#define VELMOR_JSON_INSTANCES_HERE
#include <velmor_base/json.hpp>
