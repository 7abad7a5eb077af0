// What the store says to the user about the profiles file and its key.
#pragma once

namespace tv::store {

inline constexpr const char* kTextNoTempFile = "не удалось создать временный файл профилей";
inline constexpr const char* kTextBadSeed = "повреждена идентичность Yggdrasil";
inline constexpr const char* kTextTooManyProfiles = "слишком много профилей";
inline constexpr const char* kTextDamagedFile = "повреждён файл профилей";
inline constexpr const char* kTextNoHome = "не удалось определить домашнюю папку";
inline constexpr const char* kTextFolderNotOurs = "папка профилей принадлежит другому пользователю";
inline constexpr const char* kTextFolderShared = "папка профилей открыта для записи другим пользователям";
// Followed by the path: a junction or symbolic link where a folder or file of
// the store should be.
inline constexpr const char* kTextFolderIsLink = "папка или файл профилей оказались ссылкой: ";
inline constexpr const char* kTextKeyNotOurs = "ключ профилей принадлежит другому пользователю";
inline constexpr const char* kTextFileNotOurs = "файл профилей принадлежит другому пользователю";

// Sealing and opening the file.
inline constexpr const char* kTextSealFailed = "AES-GCM: шифрование не удалось";
inline constexpr const char* kTextCannotDecrypt = "не удалось расшифровать профили";
inline constexpr const char* kTextWrongKey = "данные повреждены или зашифрованы другим ключом";
inline constexpr const char* kTextBadKeySize = "неверный размер ключа";
inline constexpr const char* kTextCannotDecryptWindows = "не удалось расшифровать профили Windows";

}  // namespace tv::store
