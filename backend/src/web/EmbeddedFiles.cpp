/*
 * Looks up compiled-in web files by exact path and returns their content as a fresh buffer.
 */
#include "web/EmbeddedFiles.h"

#include "web/EmbeddedStorage.h"

const EmbeddedFile* embeddedFile(const std::string& path) {
    const auto& files = embeddedFiles();
    const auto it = files.find(path);
    return it == files.end() ? nullptr : &it->second;
}

std::vector<unsigned char> deobfuscate(const EmbeddedFile& file) {
    // The copy is needed because the stored bytes are static and read-only, while scramble works
    // in place.
    std::vector<unsigned char> bytes(file.data, file.data + file.size);
    embeddedstorage::scramble(bytes.data(), bytes.size());
    return bytes;
}
