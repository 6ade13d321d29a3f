#include "pack/pe.h"
