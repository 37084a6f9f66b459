// The binary interface as a host sees it: the C header, and a handle called
// through a host's own copy of the ipvar declaration.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "varstore/varstore.h"

extern "C" int c_host_round_trip(void);

namespace host {

// A host's own declaration of the handle interface, in the documented order.
class handle {
 public:
  virtual int32_t type() = 0;
  virtual void lock() = 0;
  virtual void unlock() = 0;
  virtual bool islock() = 0;
  virtual int32_t seti(int32_t) = 0;
  virtual int32_t setd(double) = 0;
  virtual int32_t sets(const char *) = 0;
  virtual int32_t wait(int32_t) = 0;
  virtual int32_t geti() = 0;
  virtual double getd() = 0;
  virtual char *text() = 0;
  virtual int32_t gets(char *) = 0;

 protected:
  ~handle() = default;
};

}  // namespace host

TEST(Abi, RecordLayout) {
  EXPECT_EQ(sizeof(var_info), 328u);
  EXPECT_EQ(offsetof(var_info, desc), 32u);
  EXPECT_EQ(offsetof(var_info, initval), 64u);
  EXPECT_EQ(offsetof(var_info, id), 320u);
  EXPECT_EQ(offsetof(var_info, persist), 324u);
  EXPECT_EQ(sizeof(ipvar), sizeof(void *));  // no data, one table pointer
}

TEST(Abi, CHost) {
  EXPECT_EQ(c_host_round_trip(), 0);
}

TEST(Abi, HandleThroughTheHostsOwnDeclaration) {
  ASSERT_EQ(var_init(), VAR_OK);
  var_info info{};
  std::strcpy(info.name, "h");
  ASSERT_EQ(create_var(&info), VAR_OK);
  auto *h = reinterpret_cast<host::handle *>(get_ipvar(info.id));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->type(), VAR_TYPE_STRING);
  EXPECT_EQ(h->sets("abc"), VAR_OK);
  EXPECT_STREQ(h->text(), "abc");
  EXPECT_EQ(h->seti(0), VAR_OK);
  EXPECT_EQ(h->type(), VAR_TYPE_INT);
  EXPECT_EQ(h->wait(0), VAR_OK);
  EXPECT_EQ(h->geti(), 1);
  EXPECT_EQ(h->setd(2.5), VAR_OK);
  EXPECT_EQ(h->getd(), 2.5);
  char buf[256];
  EXPECT_EQ(h->gets(buf), VAR_OK);
  EXPECT_STREQ(buf, "2.50000000");
  h->lock();
  EXPECT_TRUE(h->islock());
  EXPECT_EQ(set_int_var("h", 1), VAR_ERR_LOCKED);
  h->unlock();
  EXPECT_FALSE(h->islock());
  EXPECT_EQ(var_deinit(), VAR_OK);
}
