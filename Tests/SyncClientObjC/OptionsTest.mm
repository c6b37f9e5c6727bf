// Open and query options: what each builder writes into the record that the core reads.

#import "ZELOpenOptions.h"
#import "ZELQueryOptions.h"

#include "TSOpenOptions.h"

#include <gtest/gtest.h>

#include <tuple>

#include <cstdint>
#include <string>

namespace {

using Mode = std::int32_t;

TEST(OpenOptions, FactoriesWriteNameAndModeAndRefuseAnEmptyName)
{
    ZELOpenOptions* fresh = [[[ZELOpenOptions alloc] init] autorelease];
    const auto& defaults = *fresh.optionsInternal;
    EXPECT_EQ(defaults.openMode(), Mode(lumo::ITSOpenOptions::CreateNew));
    EXPECT_EQ(defaults.sidOrUniqueName(), "");
    EXPECT_EQ(defaults.strategy(), lumo::ITSOpenOptions::Strategy::OnDemand);
    EXPECT_EQ(defaults.ttl(), -1);
    EXPECT_EQ(defaults.purpose(), "");
    EXPECT_FALSE(defaults.context());
    EXPECT_FALSE(defaults.data());
    EXPECT_EQ([fresh ttl], 0u);

    struct Case
    {
        ZELOpenOptions* options;
        const char* name;
        Mode mode;
    };
    const Case made[] = {
        {[ZELOpenOptions createWithUniqueName:nil], "", lumo::ITSOpenOptions::CreateNew},
        {[ZELOpenOptions createWithUniqueName:@""], "", lumo::ITSOpenOptions::CreateNew},
        {[ZELOpenOptions createWithUniqueName:@"new"], "new", lumo::ITSOpenOptions::CreateNew},
        {[ZELOpenOptions withUniqueName:@"named"], "named", lumo::ITSOpenOptions::OpenOrCreate},
        {[ZELOpenOptions openWithSidOrUniqueName:@"ET1"], "ET1", lumo::ITSOpenOptions::OpenExisting},
    };
    for (const auto& c : made)
    {
        ASSERT_NE(nil, c.options) << c.name;
        EXPECT_EQ(c.options.optionsInternal->sidOrUniqueName(), c.name);
        EXPECT_EQ(c.options.optionsInternal->openMode(), c.mode) << c.name;
        EXPECT_EQ(c.options.optionsInternal->ttl(), -1) << c.name;
        EXPECT_STREQ([[c.options sidOrUniqueName] UTF8String], c.name);
    }
    EXPECT_EQ(nil, [ZELOpenOptions withUniqueName:nil]);
    EXPECT_EQ(nil, [ZELOpenOptions withUniqueName:@""]);
    EXPECT_EQ(nil, [ZELOpenOptions openWithSidOrUniqueName:nil]);
    EXPECT_EQ(nil, [ZELOpenOptions openWithSidOrUniqueName:@""]);
}

TEST(OpenOptions, StrategyIsPrefetchOnlyForOneAndTtlKeepsItsBits)
{
    ZELOpenOptions* options = [[[ZELOpenOptions alloc] init] autorelease];
    auto record = options.optionsInternal;  // shared: setters write the record callers already hold
    const std::pair<NSInteger, ZELSynchronizationStrategy> strategies[] = {
        {1, ZELSynchronizationStrategyPrefetch}, {2, ZELSynchronizationStrategyOnDemand},
        {1, ZELSynchronizationStrategyPrefetch}, {-1, ZELSynchronizationStrategyOnDemand},
        {0, ZELSynchronizationStrategyOnDemand}};
    for (const auto& [given, expected] : strategies)
    {
        EXPECT_EQ(options, [options synchronizationStrategy:static_cast<ZELSynchronizationStrategy>(given)]);
        EXPECT_EQ([options strategy], expected) << given;
        EXPECT_EQ(static_cast<NSInteger>(record->strategy()), static_cast<NSInteger>(expected)) << given;
    }

    struct Ttl
    {
        std::uint32_t given;
        std::int32_t stored;
        std::uint32_t read;
    };
    const Ttl ttls[] = {{3600, 3600, 3600},
                        {4294967295u, -1, 0},
                        {static_cast<std::uint32_t>(ZELDurationInfinity), 0, 0},
                        {2147483648u, INT32_MIN, 2147483648u}};
    for (const auto& t : ttls)
    {
        EXPECT_EQ(options, [options ttl:t.given]);
        EXPECT_EQ(record->ttl(), t.stored) << t.given;
        EXPECT_EQ([options ttl], t.read) << t.given;
    }
}

TEST(QueryOptions, ListDefaultsPageSizeAndPageSortFollowingTheOrder)
{
    ZELListQueryOptions* options = [[[ZELListQueryOptions alloc] init] autorelease];
    auto record = options.optionsInternal;
    EXPECT_FALSE(record->startPositionSpecified());
    EXPECT_EQ([options startPosition], 0);
    EXPECT_EQ([options queryOrder], ZELQueryOrderAscending);
    EXPECT_EQ([options pageSize], 50u);
    EXPECT_EQ([options pageSort], ZELQueryOrderAscending);

    EXPECT_EQ(options, [options withPageSize:0]);
    EXPECT_EQ([options pageSize], 50u);
    [options withPageSize:7];
    EXPECT_EQ(record->pageSize(), 7u);

    [options withQueryOrder:ZELQueryOrderDescending];
    EXPECT_EQ([options pageSort], ZELQueryOrderDescending);  // follows the order until set
    [options withPageSort:ZELQueryOrderAscending];
    EXPECT_EQ([options pageSort], ZELQueryOrderAscending);  // an explicit sort wins
    EXPECT_EQ(record->queryOrder(), lumo::TSQueryOrder::Descending);

    [options withStartPosition:-3];
    EXPECT_TRUE(record->startPositionSpecified());
    EXPECT_EQ(record->startPosition(), -3);
    EXPECT_EQ([options startPosition], -3);
}

TEST(QueryOptions, MapStartIsTheKeyUpToItsFirstNulAndNilMeansEmpty)
{
    ZELMapQueryOptions* options = [[[ZELMapQueryOptions alloc] init] autorelease];
    auto record = options.optionsInternal;
    EXPECT_FALSE(record->startPositionSpecified());
    EXPECT_STREQ([[options startPosition] UTF8String], "");
    EXPECT_EQ([options pageSize], 50u);

    NSString* withNul = [[[NSString alloc] initWithBytes:"ab\0cd" length:5 encoding:NSUTF8StringEncoding] autorelease];
    // The query reads an empty key as no start at all.
    const std::tuple<NSString*, std::string, bool> starts[] = {
        {@"key", "key", true}, {withNul, "ab", true}, {@"", "", false}, {nil, "", false}};
    for (const auto& [given, stored, specified] : starts)
    {
        EXPECT_EQ(options, [options withStartPosition:given]);
        EXPECT_EQ(record->startPositionSpecified(), specified) << stored;
        EXPECT_EQ(record->startPosition(), stored);
    }
    [options withQueryOrder:ZELQueryOrderDescending];
    EXPECT_EQ([options pageSort], ZELQueryOrderDescending);
}

}  // namespace
