// The user account record and its grant element. Plain values.
//
// Names: the records' PascalCase fields (`UserAccount::UserId`, `UserName`,
// `Email`, `GrantedAccess`, `UsingAccountId`, `NextDashboardId`,
// `UserAccountLink`'s fields, ...): they are fixed from outside (callers,
// stored fields, messages) and keep their spelling; everything else here
// follows Google style.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/time.h"

namespace plexora::models {

struct UserAccountLink {
  int64_t UserId = 0;
  std::string Role;
  Time ModifiedOn;
  Time CreatedOn;
};

struct UserAccount {
  int64_t DatabaseId = 0;  // stored under "id"
  std::string UserName;
  std::string Login;
  std::string Email;
  std::string Password;  // argon2id password-hash string, never the password
  int64_t NextDashboardId = 0;
  int64_t UsingAccountId = 0;
  std::vector<UserAccountLink> GrantedAccess;
  Time CreatedOn;
  Time ModifiedOn;
};

}  // namespace plexora::models
