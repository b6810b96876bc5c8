// Registry databases from readable text and back, through the IasDevReg
// facet. The text:
//
//   ; comment (lines starting with ';' or '#')
//   tag id=0x00010000 kind=3 protection=plain     kind 1 or 3; plain or protected
//   [Product\Board]            a key, by its path from the root ([] is the root)
//   "Name"="text"              a string (escapes \\ \" \xHH)
//   "Voices"=dword:00000040    a 32-bit number
//   "Blob"=hex:01,02,fe        bytes
//   @="text"                   the key's default value (empty name)
//   [-Product\Old]             (edit) deletes the key with its subtree
//   "Name"=-                   (edit) deletes the value
#pragma once

#include <string>

#include "iasossrv.h"

namespace regdb {

// Makes a new database file (replacing any file at path) from the text.
bool Create(IasOSSrv* os, const std::string& path, const std::string& text, std::string* error);
// Applies the text to an existing database; a tag line rewrites the stored id
// and kind it names (the protection of a database cannot change).
bool Edit(IasOSSrv* os, const std::string& path, const std::string& text, std::string* error);
// The whole database as text: the tag line, then every key depth-first with
// its values, in stored order. False when anything could not be read: the
// error then holds every failure, one a line, and text what could be read.
bool Dump(IasOSSrv* os, const std::string& path, std::string* text, std::string* error);

}  // namespace regdb
