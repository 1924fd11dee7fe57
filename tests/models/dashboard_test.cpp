/*
 * Checks how a dashboard record is built from a title and how its slug is worked out again later.
 * The title lives both in a field and in the Data entry "title", and the slug is computed from the
 * entry, so the two can drift apart.
 */
#include "models/dashboard.h"

#include <gtest/gtest.h>

namespace plexora::models {
namespace {

TEST(NewDashboard, MakesAFreshRecordAroundTheTitle) {
  // Taken on both sides of the call so that the record's dates can be bracketed without a fixed
  // clock. The modified date may equal the created date but not come after it.
  Time before = Time::Now();
  Dashboard d = NewDashboard("Sales Q3 (EU)");
  Time after = Time::Now();

  EXPECT_EQ(d.Id, "");
  EXPECT_EQ(d.AccountId, 0);
  EXPECT_EQ(d.LastModifiedByUserId, "");
  EXPECT_TRUE(d.Tags.empty());
  EXPECT_EQ(d.Title, "Sales Q3 (EU)");
  EXPECT_EQ(d.Slug, "sales-q3-eu");
  ASSERT_EQ(d.Data.size(), 1u);
  ASSERT_TRUE(d.Data.contains("title"));
  EXPECT_EQ(d.Data.at("title"), "Sales Q3 (EU)");

  EXPECT_FALSE(d.LastModifiedByDate.IsZero());
  EXPECT_LE(before, d.LastModifiedByDate);
  EXPECT_LE(d.LastModifiedByDate, d.CreatedDate);
  EXPECT_LE(d.CreatedDate, after);
}

TEST(NewDashboard, EmptyTitleGivesEmptySlugTitleAndEntry) {
  Dashboard d = NewDashboard("");
  EXPECT_EQ(d.Slug, "");
  EXPECT_EQ(d.Title, "");
  ASSERT_EQ(d.Data.size(), 1u);
  EXPECT_EQ(d.Data.at("title"), "");
}

TEST(Dashboard, SlugFollowsTheDataEntryNotTheTitleField) {
  Dashboard d = NewDashboard("Old Name");
  d.Data["title"] = "New \u212Aind";
  d.UpdateSlug();
  EXPECT_EQ(d.Slug, "new-kind");
  EXPECT_EQ(d.Title, "Old Name");  // only UpdateSlug ran; the field is the caller's to set
  EXPECT_EQ(d.GetString("title"), "New \u212Aind");
}

TEST(Dashboard, GetStringReadsTextAndToleratesAnythingElse) {
  Dashboard d;
  d.Data = {{"title", "T"}, {"id", "abc"}, {"n", 4.5}, {"o", boost::json::object{}}};
  EXPECT_EQ(d.GetString("id"), "abc");
  EXPECT_EQ(d.GetString("title"), "T");
  EXPECT_EQ(d.GetString("n"), "");
  EXPECT_EQ(d.GetString("o"), "");
  EXPECT_EQ(d.GetString("missing"), "");
  // A record whose title entry is unfit gets the empty slug rather than a crash.
  d.Data["title"] = nullptr;
  // A leftover value shows that UpdateSlug overwrites the slug even when there is no usable title.
  d.Slug = "stale";
  d.UpdateSlug();
  EXPECT_EQ(d.Slug, "");
}

}  // namespace
}  // namespace plexora::models
