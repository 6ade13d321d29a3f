#include "bin_reader/bin_reader.h"
void BinReader::extract_to(const std::u16string&) const {}
