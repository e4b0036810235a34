#include "core/KestrowEnv.h"
#include "core/Log.h"
#include "peer/PlayoutHoldBack.h"
#include "peer/VideoCodecs.h"

#include <QFile>
#include <QTemporaryDir>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace kestrow {
namespace {

TEST(PlayoutHoldBack, ReadsTheCapFromTheStore)
{
    QTemporaryDir dir;
    QSettings store(dir.filePath("standard.conf"), QSettings::IniFormat);
    EXPECT_EQ(playoutHoldBackMs(store), std::optional<int>(0)); // absent
    for (auto [value, expected] : std::initializer_list<std::pair<QVariant, std::optional<int>>>{
             {40, 40}, {"40", 40}, {0, 0}, {-1, std::nullopt}, {"abc", 0}, {"40.5", 0}, {true, 0}}) {
        store.setValue("videoHoldMaxMs", value);
        EXPECT_EQ(playoutHoldBackMs(store), expected) << value.toString().toStdString();
    }
}

// Once per process: each case runs in a child process of its own, with its own folders.
void expectProcessHoldBack(const char* stored, std::optional<int> expected, const char* logLine)
{
    EXPECT_EXIT(
        {
            QTemporaryDir dir;
            qputenv("XDG_CONFIG_HOME", dir.filePath("config").toUtf8());
            qputenv("XDG_STATE_HOME", dir.filePath("state").toUtf8());
            qunsetenv("KESTROW_PROFILE");
            if (stored)
                standardDefaults()->setValue("videoHoldMaxMs", QString::fromLatin1(stored));
            const bool valueOk = processPlayoutHoldBackMs() == expected && processPlayoutHoldBackMs() == expected;
            klog(QStringLiteral("test: done"));
            klogFlush();
            QFile log(logfile::path());
            log.open(QIODevice::ReadOnly);
            const QByteArray text = log.readAll();
            const bool logOk = logLine ? text.count(logLine) == 1 : !text.contains("hold-back");
            std::exit(valueOk && logOk ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(PlayoutHoldBack, LogsTheCapOncePerProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    expectProcessHoldBack("40", 40, "video: hold-back capped at 40 ms");
    expectProcessHoldBack("-1", std::nullopt, nullptr);
    expectProcessHoldBack(nullptr, 0, "video: hold-back capped at 0 ms");
}

TEST(VideoCodecs, EncoderLevelIsFivePointTwo)
{
    EXPECT_EQ(encoderProfileLevelId(QString("42e01f")), "42e034");
    EXPECT_EQ(encoderProfileLevelId(std::nullopt), "640c34");
    EXPECT_EQ(encoderProfileLevelId(QString("4d001f")), "4d0034");
    EXPECT_EQ(capsProfileName("42e034"), "constrained-baseline");
    EXPECT_EQ(capsProfileName("420034"), "baseline");
    EXPECT_EQ(capsProfileName("4d0034"), "main");
    EXPECT_EQ(capsProfileName("640c34"), "constrained-high");
    EXPECT_EQ(capsProfileName("640034"), "high");
}

// The encoder really produces level 5.2 under the offered Constrained Baseline profile.
TEST(VideoCodecs, EncodedStreamCarriesLevelFivePointTwo)
{
    gst_init(nullptr, nullptr);
    const VideoCodecs& codecs = VideoCodecs::shared();
    ASSERT_TRUE(codecs.canEncode());
    gst::ElementRef pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
    gst::ElementRef src = gst::makeElement("appsrc");
    gst::ElementRef encoder = codecs.createEncoder(16000);
    gst::ElementRef filter = gst::makeElement("capsfilter");
    gst::ElementRef sink = gst::makeElement("appsink");
    gst::CapsRef raw(gst_caps_from_string("video/x-raw,format=I420,width=320,height=180,framerate=60/1"));
    g_object_set(src.get(), "caps", raw.get(), "format", GST_FORMAT_TIME, nullptr);
    gst::CapsRef h264 = codecs.encoderOutputCaps(QString(offeredProfileLevelId));
    g_object_set(filter.get(), "caps", h264.get(), nullptr);
    gst_bin_add_many(GST_BIN(pipeline.get()), src.get(), encoder.get(), filter.get(), sink.get(), nullptr);
    ASSERT_TRUE(gst_element_link_many(src.get(), encoder.get(), filter.get(), sink.get(), nullptr));
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);

    const std::vector<std::uint8_t> grey(320 * 180 * 3 / 2, 128);
    GstBuffer* buffer = gst_buffer_new_memdup(grey.data(), grey.size());
    GST_BUFFER_PTS(buffer) = 0;
    gst_app_src_push_buffer(GST_APP_SRC(src.get()), buffer);
    gst_app_src_end_of_stream(GST_APP_SRC(src.get()));
    gst::SampleRef sample(gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 10 * GST_SECOND));
    ASSERT_TRUE(sample);
    const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample.get()), 0);
    EXPECT_STREQ(gst_structure_get_string(s, "level"), "5.2");
    EXPECT_STREQ(gst_structure_get_string(s, "profile"), "constrained-baseline");
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
}

} // namespace
} // namespace kestrow
