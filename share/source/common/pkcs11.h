// The PKCS#11 (Cryptoki 2.40) header every part of keydesk includes.
#pragma once

#include <p11-kit/pkcs11.h>
