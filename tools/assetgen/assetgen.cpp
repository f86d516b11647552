// Builds the page asset table at compile time: every file under ui/ becomes one Brotli stream in a
// single blob that the program embeds, listed under its key ("/" + path below ui/). The files of
// ui/index/ are assembled, in file-name order, into the one "/index.html": HTML as it stands, CSS
// in <style>, scripts in <script>. A folder named by --join is one script: its .js files joined in
// file-name order under the key given. Equal contents are stored once, whatever keys they go by.
//
// assetgen --ui DIR --out-cpp FILE --out-bin FILE [--file KEY=PATH]... [--alias KEY=KEY]...
//          [--join KEY=FOLDER]... [--hash KEY]... [--icon PNG] [--coff]
//
// --icon embeds the program icon apart from the table (no page asks for it). --coff writes the
// blob's section for Windows objects instead of ELF ones.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Stored {
  size_t offset = 0;
  size_t size = 0;
  size_t raw_size = 0;
};

[[noreturn]] void die(const std::string& msg) {
  std::cerr << "assetgen: " << msg << "\n";
  std::exit(1);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::pair<std::string, std::string> split_pair(const std::string& arg) {
  auto eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) die("expected KEY=VALUE, got " + arg);
  return {arg.substr(0, eq), arg.substr(eq + 1)};
}

std::string assemble_index(const fs::path& dir) {
  std::vector<fs::path> parts;
  for (auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') parts.push_back(e.path());
  std::sort(parts.begin(), parts.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  std::string out;
  for (auto& p : parts) {
    std::string ext = p.extension().string();
    std::string text = read_all(p);
    if (ext == ".html") {
      out += text;
    } else if (ext == ".css") {
      out += "<style>\n" + text + "</style>\n";
    } else if (ext == ".js") {
      out += "<script>\n" + text + "</script>\n";
    } else {
      die("ui/index/ holds only .html, .css and .js files: " + p.string());
    }
  }
  return out;
}

// The .js files of a folder, in file-name order, as one script.
std::string join_scripts(const fs::path& dir) {
  if (!fs::is_directory(dir)) die("--join names no folder: " + dir.string());
  std::vector<fs::path> parts;
  for (auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') parts.push_back(e.path());
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (auto& p : parts) {
    if (p.extension() != ".js") die("a joined folder holds only .js files: " + p.string());
    std::string text = read_all(p);
    out += text;
    if (!text.empty() && text.back() != '\n') out += '\n';
  }
  return out;
}

std::string compress(const std::string& raw) {
  // Quality 11 costs seconds per megabyte; the large files (the font) get a quicker setting.
  int quality = raw.size() > (1u << 20) ? 9 : BROTLI_MAX_QUALITY;
  size_t cap = BrotliEncoderMaxCompressedSize(raw.size());
  if (cap == 0) cap = raw.size() + 1024;
  std::string out(cap, '\0');
  size_t n = cap;
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &n,
                             reinterpret_cast<uint8_t*>(out.data())))
    die("brotli failed");
  out.resize(n);
  return out;
}

// The source form of a script's hash: "'sha256-" + Base64 of the digest of the text with every
// CR LF turned into LF + "'".
std::string script_hash(std::string text) {
  std::string lf;
  lf.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(lf.data()), lf.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string asm_string(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += "\\\\";
    out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path ui, out_cpp, out_bin, icon;
  std::vector<std::pair<std::string, std::string>> files, aliases, joins;
  std::vector<std::string> hashes;
  bool coff = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--ui") ui = next();
    else if (a == "--out-cpp") out_cpp = next();
    else if (a == "--out-bin") out_bin = next();
    else if (a == "--file") files.push_back(split_pair(next()));
    else if (a == "--alias") aliases.push_back(split_pair(next()));
    else if (a == "--join") joins.push_back(split_pair(next()));
    else if (a == "--hash") hashes.push_back(next());
    else if (a == "--icon") icon = next();
    else if (a == "--coff") coff = true;
    else die("unknown argument " + a);
  }
  if (ui.empty() || out_cpp.empty() || out_bin.empty()) die("--ui, --out-cpp and --out-bin are required");

  // key -> raw bytes
  std::map<std::string, std::string> raw;
  if (fs::is_directory(ui / "index")) raw["/index.html"] = assemble_index(ui / "index");
  std::vector<std::string> joined = {"index/"};
  for (auto& [key, folder] : joins) {
    raw[key] = join_scripts(folder);
    joined.push_back(fs::relative(fs::absolute(folder), fs::absolute(ui)).generic_string() + "/");
  }
  for (auto& e : fs::recursive_directory_iterator(ui)) {
    if (!e.is_regular_file()) continue;
    fs::path rel = fs::relative(e.path(), ui);
    std::string name = rel.generic_string();
    bool part = false;
    for (auto& j : joined) part = part || name.rfind(j, 0) == 0;
    if (part) continue;
    bool hidden = false;
    for (auto& part : rel) hidden = hidden || part.string()[0] == '.';
    if (hidden || name.back() == '~') continue;
    raw["/" + name] = read_all(e.path());
  }
  for (auto& [key, path] : files) raw[key] = read_all(path);
  for (auto& [key, target] : aliases) {
    auto it = raw.find(target);
    if (it == raw.end()) die("alias " + key + " names a missing key " + target);
    raw[key] = it->second;
  }
  if (!raw.count("/index.html")) die("no /index.html: ui/index/ is missing");

  std::string blob;
  std::map<std::string, Stored> by_content;  // raw bytes -> where they are stored
  std::map<std::string, Stored> table;
  for (auto& [key, bytes] : raw) {
    auto it = by_content.find(bytes);
    if (it == by_content.end()) {
      std::string z = compress(bytes);
      while (blob.size() % 16) blob += '\0';
      Stored s{blob.size(), z.size(), bytes.size()};
      blob += z;
      it = by_content.emplace(bytes, s).first;
    }
    table[key] = it->second;
  }

  {
    std::ofstream bin(out_bin, std::ios::binary);
    bin.write(blob.data(), static_cast<std::streamsize>(blob.size()));
    if (!bin) die("cannot write " + out_bin.string());
  }

  std::ostringstream cpp;
  cpp << "// Generated by tools/assetgen from ui/; do not edit.\n"
      << "#include \"host/assets.h\"\n\n"
      << "asm(\"" << (coff ? ".section .rdata,\\\"dr\\\"" : ".section .rodata") << "\\n.balign 16\\n"
      << ".globl qv_asset_blob\\n" << (coff ? "" : ".hidden qv_asset_blob\\n")
      << "qv_asset_blob:\\n.incbin \\\"" << asm_string(fs::absolute(out_bin).string())
      << "\\\"\\n.byte 0\\n" << (coff ? ".text" : ".previous") << "\\n\");\n"
      << "extern \"C\" const unsigned char qv_asset_blob[];\n\n"
      << "namespace qv::host {\n\nnamespace {\n\nconst AssetEntry kEntries[] = {\n";
  for (auto& [key, s] : table)
    cpp << "    {" << cpp_string(key) << ", " << s.offset << ", " << s.size << ", " << s.raw_size << "},\n";
  cpp << "};\n\n}  // namespace\n\n"
      << "AssetTable compiled_assets() { return {kEntries, qv_asset_blob}; }\n\n"
      << "std::string_view compiled_script_hash(std::string_view key) {\n";
  for (auto& key : hashes) {
    auto it = raw.find(key);
    std::string h = it == raw.end() ? "" : script_hash(it->second);
    cpp << "  if (key == " << cpp_string(key) << ") return " << cpp_string(h) << ";\n";
  }
  cpp << "  return {};\n}\n\n";
  std::string icon_bytes = icon.empty() ? "" : read_all(icon);
  cpp << "std::string_view compiled_program_icon() {\n  static const char png[] = " << cpp_string(icon_bytes)
      << ";\n  return {png, " << icon_bytes.size() << "};\n}\n\n}  // namespace qv::host\n";
  std::string text = cpp.str();
  std::ofstream out(out_cpp, std::ios::binary);
  out << text;
  if (!out) die("cannot write " + out_cpp.string());
  return 0;
}
