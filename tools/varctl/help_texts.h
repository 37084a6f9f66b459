// The rules that several subcommands state in their help and errors, each
// written once: what a name may be and how the server types a value.
#ifndef VARSTORE_VARCTL_HELP_TEXTS_H
#define VARSTORE_VARCTL_HELP_TEXTS_H

namespace varstore::varctl {

inline constexpr const char *kNameRule =
    "a name is an ASCII letter or _, then letters, digits or _, at most 31 characters";

// How the server reads a value given as text (set, setd, create --init).
inline constexpr const char *kValueRules =
    "The value's text decides its type, anew at every write:\n"
    "  integer  a whole number from -2147483648 to 2147483647 (32 bits): 42, -7\n"
    "  real     any other decimal number: 2.5, -0.1, and whole numbers beyond 32 bits\n"
    "           (3000000000); printed with eight decimals (2.50000000). A real within\n"
    "           1e-10 of a whole number within 32 bits is stored as that integer\n"
    "           (4.0, 1e3 and 1e-400 are 4, 1000, 0)\n"
    "  text     anything else (1e999, inf, 0x10, the empty text); at most 255 characters\n"
    "A negative number is taken as it is (varctl set speed -5); any other value that\n"
    "starts with '-' goes after '--': varctl set label -- -x-";

}  // namespace varstore::varctl

#endif
