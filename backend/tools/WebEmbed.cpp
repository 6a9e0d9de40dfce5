// Build step: turns the web UI folder into the service's table of compiled-in files.
//
//   WebEmbed WEB_DIR OUTPUT_CPP
//
// Every file under WEB_DIR (dot files left out) is served at its path below it. Files
// under "assets/" are immutable: each is served as name-TAG.ext, where TAG is the
// first 8 hex digits of the SHA-256 of its served content, and every reference to it
// in a text file ("assets/name.ext", whole) is rewritten to the served name. Each
// file is gzip-compressed with a fixed header (no time stamp, no OS), scrambled into
// the stored form, and written out as one C++ source. Same input, same output.

#include "web/EmbeddedStorage.h"

#include <Poco/DeflatingStream.h>
#include <Poco/DigestEngine.h>
#include <Poco/SHA2Engine.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Type {
    const char* mime;
    bool text;
};

const std::map<std::string, Type>& types() {
    static const std::map<std::string, Type> table = {
        {".html", {"text/html; charset=utf-8", true}},
        {".js", {"text/javascript; charset=utf-8", true}},
        {".mjs", {"text/javascript; charset=utf-8", true}},
        {".css", {"text/css; charset=utf-8", true}},
        {".svg", {"image/svg+xml", true}},
        {".json", {"application/json", true}},
        {".webmanifest", {"application/manifest+json", true}},
        {".txt", {"text/plain; charset=utf-8", true}},
        {".woff2", {"font/woff2", false}},
        {".woff", {"font/woff", false}},
        {".png", {"image/png", false}},
        {".jpg", {"image/jpeg", false}},
        {".webp", {"image/webp", false}},
        {".ico", {"image/x-icon", false}},
    };
    return table;
}

struct Source {
    std::string path;  // below the web folder, with "/" separators
    std::string served;
    std::string content;
    Type type;
    bool immutable;
};

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '/';
}

// Replaces each whole occurrence of an asset's path by its served path, in one pass.
std::string rewrite(const std::string& text, const std::vector<Source*>& assets) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Source* hit = nullptr;
        if (i == 0 || !nameChar(text[i - 1]) || text[i - 1] == '/') {
            for (const Source* a : assets) {
                const std::string& p = a->path;
                if (text.compare(i, p.size(), p) == 0 &&
                    (i + p.size() == text.size() || !nameChar(text[i + p.size()]))) {
                    if (!hit || p.size() > hit->path.size()) hit = a;
                }
            }
        }
        if (hit) {
            out += hit->served;
            i += hit->path.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string contentTag(const std::string& content) {
    Poco::SHA2Engine sha(Poco::SHA2Engine::SHA_256);
    sha.update(content);
    return Poco::DigestEngine::digestToHex(sha.digest()).substr(0, 8);
}

std::string taggedName(const std::string& path, const std::string& tag) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + "-" + tag;
    return path.substr(0, dot) + "-" + tag + path.substr(dot);
}

std::string gzip(const std::string& content) {
    std::ostringstream out;
    {
        Poco::DeflatingOutputStream deflate(out, Poco::DeflatingStreamBuf::STREAM_GZIP, 9);
        deflate.write(content.data(), static_cast<std::streamsize>(content.size()));
        deflate.close();
    }
    std::string data = out.str();
    if (data.size() < 18 || static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b)
        throw std::runtime_error("gzip output has no gzip header");
    // No time stamp, operating system "unknown": the bytes depend on the content alone.
    for (int i = 4; i < 8; ++i) data[i] = 0;
    data[9] = static_cast<char>(0xff);
    return data;
}

std::vector<Source> collect(const fs::path& root) {
    std::vector<Source> sources;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (!name.empty() && name[0] == '.') {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file()) continue;
        const std::string rel = fs::relative(it->path(), root).generic_string();
        const auto found = types().find(it->path().extension().string());
        if (found == types().end()) throw std::runtime_error("no content type known for " + rel);
        sources.push_back({rel, rel, readAll(it->path()), found->second, rel.rfind("assets/", 0) == 0});
    }
    std::sort(sources.begin(), sources.end(), [](const Source& a, const Source& b) { return a.path < b.path; });
    return sources;
}

// Tags every asset by its served content, which names the other assets it refers to
// by their tags; repeated until no name changes.
void nameAssets(const std::vector<Source*>& assets) {
    for (int round = 0;; ++round) {
        if (round > static_cast<int>(assets.size()) + 1)
            throw std::runtime_error("assets refer to each other in a cycle: no stable names");
        bool changed = false;
        std::vector<std::string> next;
        for (Source* a : assets) {
            const std::string served = a->type.text ? rewrite(a->content, assets) : a->content;
            next.push_back(taggedName(a->path, contentTag(served)));
        }
        for (std::size_t i = 0; i < assets.size(); ++i) {
            changed = changed || next[i] != assets[i]->served;
            assets[i]->served = next[i];
        }
        if (!changed) break;
    }
}

void emit(const std::vector<Source>& sources, const std::vector<Source*>& assets, const fs::path& output) {
    std::string block;
    std::ostringstream table;
    for (const Source& s : sources) {
        const std::string served = s.type.text ? rewrite(s.content, assets) : s.content;
        std::string stored = gzip(served);
        embeddedstorage::scramble(reinterpret_cast<unsigned char*>(stored.data()), stored.size());
        table << "    {\"/" << s.served << "\", {kBlock + " << block.size() << ", " << stored.size() << ", \""
              << s.type.mime << "\", " << (s.immutable ? "true" : "false") << ", true}},\n";
        block += stored;
    }

    std::ostringstream text;
    text << "// Generated by WebEmbed from the web UI folder; do not edit.\n"
            "#include \"web/EmbeddedFiles.h\"\n\nnamespace {\n\n"
            "alignas(16) const unsigned char kBlock[] = {";
    char hex[8];
    for (std::size_t i = 0; i < block.size(); ++i) {
        if (i % 20 == 0) text << "\n   ";
        std::snprintf(hex, sizeof hex, " 0x%02x,", static_cast<unsigned char>(block[i]));
        text << hex;
    }
    if (block.empty()) text << "0";
    text << "\n};\n\nconst std::unordered_map<std::string, EmbeddedFile> kFiles = {\n"
         << table.str() << "};\n\n}  // namespace\n\n"
         << "const std::unordered_map<std::string, EmbeddedFile>& embeddedFiles() { return kFiles; }\n";

    const fs::path tmp = output.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text.str();
        out.close();
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, output);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: WebEmbed WEB_DIR OUTPUT_CPP\n";
        return 2;
    }
    try {
        std::vector<Source> sources = collect(argv[1]);
        std::vector<Source*> assets;
        for (Source& s : sources)
            if (s.immutable) assets.push_back(&s);
        nameAssets(assets);
        emit(sources, assets, argv[2]);
    } catch (const std::exception& e) {
        std::cerr << "WebEmbed: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
