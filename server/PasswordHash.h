#pragma once
// Users' passwords are kept only as salted scrypt hashes. A stored hash names its own parameters,
// so the cost can be raised later without breaking existing passwords.
#include <QString>

namespace kestrow::server::password {

// "scrypt$<log2 N>$<r>$<p>$<salt Base64>$<hash Base64>" with a fresh 16-byte salt.
QString hash(const QString& password);

// False for a wrong password and for anything that is not a hash this server wrote.
bool verify(const QString& password, const QString& stored);

inline constexpr int minimumLength = 10;
// Counts characters (code points), not bytes.
bool longEnough(const QString& password);

// A random password an administrator hands to a user, who must replace it at the first sign-in.
QString temporary();

} // namespace kestrow::server::password
