#include "host/registrar.h"

#include <cstdint>
#include <utility>

#include "platform/env.h"

namespace zep::host {

using platform::Env;
using platform::RegKey;
using platform::Win32Error;

namespace {

// Braces and the equals sign get their own kinds only when unquoted; a quoted '{' stays plain text
// and can name a key.
enum class TokenKind { kWord, kQuoted, kOpen, kClose, kEquals };

struct Token {
  TokenKind kind;
  std::string text;
  // Line on which the token starts, for error messages; quoted text may run over several lines.
  int line;
};

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool SameWord(const std::string& a, const char* b) {
  return platform::CompareNoCase(a.c_str(), b) == 0;
}

class Parser {
 public:
  Parser(const std::string& text, const ScriptVariables& variables)
      : text_(text), variables_(variables) {}

  std::optional<RegistryScript> Parse(std::string* error) {
    if (!Tokenize()) return Fail(error);
    RegistryScript script;
    while (position_ < tokens_.size()) {
      ScriptRoot root;
      if (!ParseRoot(&root)) return Fail(error);
      script.roots.push_back(std::move(root));
    }
    return script;
  }

 private:
  std::optional<RegistryScript> Fail(std::string* error) {
    if (error != nullptr) *error = error_;
    return std::nullopt;
  }

  bool Error(int line, const std::string& what) {
    error_ = "line " + std::to_string(line) + ": " + what;
    return false;
  }

  bool Tokenize() {
    int line = 1;
    std::size_t i = 0;
    // A leading byte-order mark is what an editor saving the script may add.
    if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
    while (i < text_.size()) {
      const char c = text_[i];
      if (IsBlank(c)) {
        if (c == '\n') ++line;
        ++i;
        continue;
      }
      if (c == '\'') {
        std::string quoted;
        const int start_line = line;
        ++i;
        for (;;) {
          if (i >= text_.size()) return Error(start_line, "unterminated quoted text");
          if (text_[i] == '\'') {
            if (i + 1 < text_.size() && text_[i + 1] == '\'') {
              quoted += '\'';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          if (text_[i] == '\n') ++line;
          // No name or text of the registry can hold one; it would cut the name short.
          if (text_[i] == '\0') return Error(line, "a NUL character");
          quoted += text_[i++];
        }
        tokens_.push_back({TokenKind::kQuoted, std::move(quoted), start_line});
        continue;
      }
      std::size_t end = i;
      while (end < text_.size() && !IsBlank(text_[end]) && text_[end] != '\'') ++end;
      std::string word = text_.substr(i, end - i);
      if (word.find('\0') != std::string::npos) return Error(line, "a NUL character");
      TokenKind kind = TokenKind::kWord;
      if (word == "{")
        kind = TokenKind::kOpen;
      else if (word == "}")
        kind = TokenKind::kClose;
      else if (word == "=")
        kind = TokenKind::kEquals;
      tokens_.push_back({kind, std::move(word), line});
      i = end;
    }
    return true;
  }

  // Null at the end of the input. The pointer stays valid while position_ moves on, since tokens_
  // no longer grows after Tokenize.
  const Token* Peek() const { return position_ < tokens_.size() ? &tokens_[position_] : nullptr; }

  // Line to blame when the script ends too early and no token is left to point at.
  int LastLine() const { return tokens_.empty() ? 1 : tokens_.back().line; }

  bool Expect(TokenKind kind, const char* what) {
    const Token* token = Peek();
    if (token == nullptr) return Error(LastLine(), std::string("expected ") + what);
    if (token->kind != kind)
      return Error(token->line, std::string("expected ") + what + ", found '" + token->text + "'");
    ++position_;
    return true;
  }

  // %NAME% replaced by its variable, %% by %.
  bool Substitute(const Token& token, std::string* out) {
    out->clear();
    const std::string& text = token.text;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '%') {
        *out += text[i];
        continue;
      }
      // For "a%X%b" i is 1 and close 3, so the name is the one character at 2; i then jumps to 3
      // and the loop goes on at 'b'. Inserted text is not scanned again, so a '%' inside a
      // variable's value stays as it is.
      const std::size_t close = text.find('%', i + 1);
      if (close == std::string::npos) return Error(token.line, "unterminated %variable%");
      if (close == i + 1) {
        *out += '%';
      } else {
        const auto found = variables_.find(text.substr(i + 1, close - i - 1));
        if (found == variables_.end())
          return Error(token.line, "unknown variable " + text.substr(i, close - i + 1));
        *out += found->second;
      }
      i = close;
    }
    return true;
  }

  // A key or value name, or a value's text.
  bool TakeText(const char* what, std::string* out) {
    const Token* token = Peek();
    if (token == nullptr) return Error(LastLine(), std::string("expected ") + what);
    if (token->kind != TokenKind::kWord && token->kind != TokenKind::kQuoted)
      return Error(token->line, std::string("expected ") + what + ", found '" + token->text + "'");
    ++position_;
    // Substituting after the split keeps a variable's blanks, quotes or braces inside this one
    // text; they cannot alter the script's structure.
    return Substitute(*token, out);
  }

  // "= s text"
  bool ParseAssignment(std::string* text) {
    if (!Expect(TokenKind::kEquals, "'='")) return false;
    const Token* type = Peek();
    if (type == nullptr) return Error(LastLine(), "expected a value type");
    // Only the unquoted type s is accepted, matching SetText, which writes nothing but REG_SZ.
    if (type->kind != TokenKind::kWord || !SameWord(type->text, "s"))
      return Error(type->line, "unsupported value type '" + type->text + "'");
    ++position_;
    return TakeText("a text", text);
  }

  bool ParseRoot(ScriptRoot* root) {
    static const struct {
      const char* name;
      RegKey key;
    } kRoots[] = {
        {"HKCR", platform::kHkeyClassesRoot},  {"HKEY_CLASSES_ROOT", platform::kHkeyClassesRoot},
        {"HKCU", platform::kHkeyCurrentUser},  {"HKEY_CURRENT_USER", platform::kHkeyCurrentUser},
        {"HKLM", platform::kHkeyLocalMachine}, {"HKEY_LOCAL_MACHINE", platform::kHkeyLocalMachine},
        {"HKU", platform::kHkeyUsers},         {"HKEY_USERS", platform::kHkeyUsers},
    };
    // Needs an unread token; Parse calls this only while one is left.
    const Token& token = tokens_[position_];
    if (token.kind == TokenKind::kWord) {
      for (const auto& known : kRoots) {
        if (SameWord(token.text, known.name)) {
          root->root = known.key;
          break;
        }
      }
    }
    // Still zero when no name matched, which includes a quoted root name, as only plain words are
    // compared.
    if (root->root == 0) return Error(token.line, "unknown root key '" + token.text + "'");
    ++position_;
    if (!Expect(TokenKind::kOpen, "'{'")) return false;
    return ParseBody(&root->keys, nullptr);
  }

  // Items up to the closing brace; values only where a key holds them.
  bool ParseBody(std::vector<ScriptKey>* keys, std::vector<ScriptValue>* values) {
    for (;;) {
      const Token* token = Peek();
      if (token == nullptr) return Error(LastLine(), "expected '}'");
      if (token->kind == TokenKind::kClose) {
        ++position_;
        return true;
      }
      // An unquoted val in any case is the keyword, so a key of that name has to be quoted.
      if (token->kind == TokenKind::kWord && SameWord(token->text, "val")) {
        if (values == nullptr) return Error(token->line, "a value needs a key");
        ++position_;
        ScriptValue value;
        if (!TakeText("a value name", &value.name) || !ParseAssignment(&value.text)) return false;
        values->push_back(std::move(value));
        continue;
      }
      ScriptKey key;
      if (!ParseKey(&key)) return false;
      keys->push_back(std::move(key));
    }
  }

  bool ParseKey(ScriptKey* key) {
    for (const Token* token = Peek(); token != nullptr && token->kind == TokenKind::kWord;
         token = Peek()) {
      if (SameWord(token->text, "NoRemove"))
        key->no_remove = true;
      else if (SameWord(token->text, "ForceRemove"))
        key->force_remove = true;
      else
        break;
      ++position_;
    }
    const int line = Peek() != nullptr ? Peek()->line : LastLine();
    if (key->no_remove && key->force_remove)
      return Error(line, "a key cannot be both NoRemove and ForceRemove");
    if (!TakeText("a key name", &key->name)) return false;
    if (key->name.empty()) return Error(line, "empty key name");
    // A name like '\' would stand for the key above it, which a ForceRemove then empties.
    if (key->name.front() == '\\' || key->name.back() == '\\' ||
        key->name.find("\\\\") != std::string::npos)
      return Error(line, "a key name with an empty part: '" + key->name + "'");
    const Token* next = Peek();
    if (next != nullptr && next->kind == TokenKind::kEquals) {
      ScriptValue value;
      if (!ParseAssignment(&value.text)) return false;
      key->values.push_back(std::move(value));
      next = Peek();
    }
    if (next != nullptr && next->kind == TokenKind::kOpen) {
      ++position_;
      return ParseBody(&key->sub_keys, &key->values);
    }
    return true;
  }

  const std::string& text_;
  const ScriptVariables& variables_;
  std::vector<Token> tokens_;
  std::size_t position_ = 0;
  std::string error_;
};

// The size counts the terminating NUL, so "abc" is written as 4 bytes and an empty text as 1.
Win32Error SetText(RegKey key, const ScriptValue& value) {
  return Env::Current().registry->SetValue(
      key, value.name.c_str(), platform::kRegSz,
      reinterpret_cast<const std::uint8_t*>(value.text.c_str()),
      static_cast<std::uint32_t>(value.text.size() + 1));
}

Win32Error RegisterKeys(RegKey parent, const std::vector<ScriptKey>& keys) {
  auto& registry = *Env::Current().registry;
  for (const ScriptKey& key : keys) {
    // Clears the old tree so that no stale values or sub-keys survive. The result is not looked
    // at, since the key is normally absent on a first registration.
    if (key.force_remove) DeleteKeyTree(parent, key.name);
    RegKey handle = 0;
    Win32Error error =
        registry.CreateKey(parent, key.name.c_str(), platform::kKeyAllAccess, &handle);
    if (error != platform::kErrorSuccess) return error;
    for (const ScriptValue& value : key.values) {
      error = SetText(handle, value);
      if (error != platform::kErrorSuccess) break;
    }
    // Sub-keys are made only once all values are set. The error is carried past CloseKey so that
    // the handle is released on failure as well.
    if (error == platform::kErrorSuccess) error = RegisterKeys(handle, key.sub_keys);
    registry.CloseKey(handle);
    if (error != platform::kErrorSuccess) return error;
  }
  return platform::kErrorSuccess;
}

Win32Error UnregisterKeys(RegKey parent, const std::vector<ScriptKey>& keys) {
  auto& registry = *Env::Current().registry;
  Win32Error first = platform::kErrorSuccess;
  // Remembers the first real error and lets the walk go on. An entry that is already gone counts
  // as removed, so unregistering twice, or after a partial registration, still succeeds.
  auto keep = [&first](Win32Error error) {
    if (error != platform::kErrorSuccess && error != platform::kErrorFileNotFound &&
        first == platform::kErrorSuccess)
      first = error;
  };
  for (const ScriptKey& key : keys) {
    // Without NoRemove the whole tree goes, including entries the script never named. With it the
    // key stays, and only the listed values and sub-keys are worked through.
    if (!key.no_remove) {
      keep(DeleteKeyTree(parent, key.name));
      continue;
    }
    RegKey handle = 0;
    const Win32Error error =
        registry.OpenKey(parent, key.name.c_str(), 0, platform::kKeyAllAccess, &handle);
    if (error != platform::kErrorSuccess) {
      keep(error);
      continue;
    }
    // The default value has an empty name and is left in place with the kept key.
    for (const ScriptValue& value : key.values)
      if (!value.name.empty()) keep(registry.DeleteValue(handle, value.name.c_str()));
    keep(UnregisterKeys(handle, key.sub_keys));
    registry.CloseKey(handle);
  }
  return first;
}

}  // namespace

std::optional<RegistryScript> ParseRegistryScript(const std::string& text,
                                                  const ScriptVariables& variables,
                                                  std::string* error) {
  return Parser(text, variables).Parse(error);
}

Win32Error RegisterScript(const RegistryScript& script) {
  for (const ScriptRoot& root : script.roots) {
    const Win32Error error = RegisterKeys(root.root, root.keys);
    if (error != platform::kErrorSuccess) return error;
  }
  return platform::kErrorSuccess;
}

Win32Error UnregisterScript(const RegistryScript& script) {
  Win32Error first = platform::kErrorSuccess;
  for (const ScriptRoot& root : script.roots) {
    const Win32Error error = UnregisterKeys(root.root, root.keys);
    if (first == platform::kErrorSuccess) first = error;
  }
  return first;
}

// Deletes from the leaves upward, because the registry refuses to delete a key that still has
// sub-keys. A missing key returns the open error, which UnregisterKeys ignores when it is "file
// not found".
Win32Error DeleteKeyTree(RegKey parent, const std::string& name) {
  auto& registry = *Env::Current().registry;
  RegKey key = 0;
  const Win32Error error = registry.OpenKey(parent, name.c_str(), 0, platform::kKeyAllAccess, &key);
  if (error != platform::kErrorSuccess) return error;
  // Always enumerate from the first sub-key still there; one that cannot be deleted is
  // stepped over so the walk ends.
  std::uint32_t index = 0;
  for (;;) {
    // Room for the registry's longest key name, 255 characters, and its terminator.
    char child[256];
    std::uint32_t chars = sizeof(child);
    const Win32Error found = registry.EnumKey(key, index, child, &chars);
    if (found == platform::kErrorMoreData) {
      ++index;
      continue;
    }
    if (found != platform::kErrorSuccess) break;
    // After a deletion the next sub-key moves into the same index, so index grows only on failure.
    // With A, B, C and an undeletable B: A goes at 0, B fails at 0, C goes at 1, and the next call
    // finds nothing. B then makes the final DeleteKey fail, which tells the caller.
    if (DeleteKeyTree(key, std::string(child, chars)) != platform::kErrorSuccess) ++index;
  }
  registry.CloseKey(key);
  return registry.DeleteKey(parent, name.c_str());
}

// A script that does not parse becomes kErrorInvalidParameter and the message with its line is
// dropped; call ParseRegistryScript directly to get it.
Win32Error ApplyRegistryScript(const std::string& text, const ScriptVariables& variables,
                               bool do_register) {
  std::string error;
  const std::optional<RegistryScript> script = ParseRegistryScript(text, variables, &error);
  if (!script) return platform::kErrorInvalidParameter;
  return do_register ? RegisterScript(*script) : UnregisterScript(*script);
}

}  // namespace zep::host
