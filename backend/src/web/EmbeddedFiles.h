#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

// One compiled-in web file. The stored bytes are static and read-only.
struct EmbeddedFile {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    const char* mimeType = "";
    // Browsers may keep it for a year: its name changes with its content.
    bool immutable = false;
    // The unscrambled bytes are gzip data, sent with "Content-Encoding: gzip".
    bool gzip = false;
};

// The file stored for exactly this URL path ("/index.html"), or null. No
// normalisation: "/" and "/INDEX.HTML" are not found.
const EmbeddedFile* embeddedFile(const std::string& path);

// Every compiled-in file by URL path; built before main, never changed.
const std::unordered_map<std::string, EmbeddedFile>& embeddedFiles();

// A new buffer with the file's content unscrambled (still gzip data).
std::vector<unsigned char> deobfuscate(const EmbeddedFile& file);
