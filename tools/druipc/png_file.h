// SPDX-License-Identifier: Apache-2.0
// A frame as a PNG file: 8-bit RGB, its rows stored uncompressed (a frame
// is written once, for a person or a script to look at).
#ifndef TOOLS_DRUIPC_PNG_FILE_H
#define TOOLS_DRUIPC_PNG_FILE_H

#include <cstdint>
#include <string>

namespace druipc {

// rgb: width * height pixels of three bytes, the bottom row first as GL
// reads them back; false when the file cannot be written.
bool writePng(const std::string& path, uint32_t width, uint32_t height, const unsigned char* rgb);

}  // namespace druipc

#endif
