// The adapter block and its sub-blocks.
#include "platform/ndis6/Ndis6Adapter.h"
