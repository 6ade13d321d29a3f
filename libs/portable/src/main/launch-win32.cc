#include "main/launch.h"
void launch_application(std::u16string, std::string, const LaunchFlags&, std::vector<std::string>) {}
