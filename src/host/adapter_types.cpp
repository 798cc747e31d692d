// The host's list of adapter types, in the order of the configuration's members. Adding an
// adapter is one entry here.
#include "adapters/cloud/azure_event_hub/azure_event_hub.h"
#include "adapters/cloud/bigquery/bigquery.h"
#include "adapters/cloud/gcs/gcs.h"
#include "adapters/cloud/pubsub/pubsub.h"
#include "adapters/cloud/s3/s3.h"
#include "adapters/cloud/sqs/sqs.h"
#include "adapters/cloud/sqs_files/sqs_files.h"
#include "adapters/identity/defender/defender.h"
#include "adapters/identity/entraid/entraid.h"
#include "adapters/identity/ms_graph/ms_graph.h"
#include "adapters/identity/office365/office365.h"
#include "adapters/identity/okta/okta.h"
#include "adapters/local/evtx/evtx.h"
#include "adapters/local/file/file.h"
#include "adapters/local/k8s_pods/k8s_pods.h"
#include "adapters/local/mac_unified_logging/mac_unified_logging.h"
#include "adapters/local/simulator/simulator.h"
#include "adapters/local/stdin/stdin.h"
#include "adapters/local/syslog/syslog.h"
#include "adapters/local/wel/wel.h"
#include "adapters/saas/box/box.h"
#include "adapters/saas/gmail/gmail.h"
#include "adapters/saas/harmony/harmony.h"
#include "adapters/saas/hubspot/hubspot.h"
#include "adapters/saas/imap/imap.h"
#include "adapters/saas/itglue/itglue.h"
#include "adapters/saas/mimecast/mimecast.h"
#include "adapters/saas/pandadoc/pandadoc.h"
#include "adapters/saas/proofpoint_tap/proofpoint_tap.h"
#include "adapters/saas/servicenow/servicenow.h"
#include "adapters/saas/slack/slack.h"
#include "adapters/saas/sublime/sublime.h"
#include "adapters/saas/zendesk/zendesk.h"
#include "adapters/security/bitwarden/bitwarden.h"
#include "adapters/security/cato/cato.h"
#include "adapters/security/cylance/cylance.h"
#include "adapters/security/duo/duo.h"
#include "adapters/security/falconcloud/falconcloud.h"
#include "adapters/security/onepassword/onepassword.h"
#include "adapters/security/prisma_saas/prisma_saas.h"
#include "adapters/security/sentinel_one/sentinel_one.h"
#include "adapters/security/sophos/sophos.h"
#include "adapters/security/threatlocker/threatlocker.h"
#include "adapters/security/trendmicro/trendmicro.h"
#include "adapters/security/wiz/wiz.h"
#include "host/adapter_type.h"

namespace host {

const std::vector<AdapterType>& AdapterTypes() {
  static const std::vector<AdapterType> types = {
      MakeAdapterType<vrx_syslog::SyslogConfig, vrx_syslog::NewSyslogAdapter>("syslog"),
      MakeAdapterType<vrx_s3::S3Config, vrx_s3::NewS3Adapter>("s3"),
      MakeAdapterType<vrx_stdin::StdinConfig, vrx_stdin::NewStdinAdapter>("stdin"),
      MakeAdapterType<vrx_bitwarden::BitwardenConfig, vrx_bitwarden::NewBitwardenAdapter>(
          "bitwarden"),
      MakeAdapterType<vrx_okta::OktaConfig, vrx_okta::NewOktaAdapter>("okta"),
      MakeAdapterType<vrx_o365::Office365Config, vrx_o365::NewOffice365Adapter>("office365"),
      MakeAdapterType<vrx_wel::WELConfig, vrx_wel::NewWELAdapter>("wel"),
      MakeAdapterType<vrx_mac_unified_logging::MacUnifiedLoggingConfig,
                      vrx_mac_unified_logging::NewMacUnifiedLoggingAdapter>("mac_unified_logging"),
      MakeAdapterType<vrx_sqs::SQSConfig, vrx_sqs::NewSQSAdapter>("sqs"),
      MakeAdapterType<vrx_sqs_files::SQSFilesConfig, vrx_sqs_files::NewSQSFilesAdapter>(
          "sqs-files"),
      MakeAdapterType<vrx_simulator::SimulatorConfig, vrx_simulator::NewSimulatorAdapter>(
          "simulator"),
      MakeAdapterType<vrx_file::FileConfig, vrx_file::NewFileAdapter>("file"),
      MakeAdapterType<vrx_evtx::EVTXConfig, vrx_evtx::NewEVTXAdapter>("evtx"),
      MakeAdapterType<vrx_k8s_pods::K8sPodsConfig, vrx_k8s_pods::NewK8sPodsAdapter>("k8s_pods"),
      MakeAdapterType<vrx_imap::ImapConfig, vrx_imap::NewImapAdapter>("imap"),
      MakeAdapterType<vrx_gmail::GmailConfig, vrx_gmail::NewGmailAdapter>("gmail"),
      MakeAdapterType<vrx_ms_graph::MsGraphConfig, vrx_ms_graph::NewMsGraphAdapter>("ms_graph"),
      MakeAdapterType<vrx_defender::DefenderConfig, vrx_defender::NewDefenderAdapter>("defender"),
      MakeAdapterType<vrx_entraid::EntraIDConfig, vrx_entraid::NewEntraIDAdapter>("entraid"),
      MakeAdapterType<vrx_zendesk::ZendeskConfig, vrx_zendesk::NewZendeskAdapter>("zendesk"),
      MakeAdapterType<vrx_pandadoc::PandaDocConfig, vrx_pandadoc::NewPandaDocAdapter>("pandadoc"),
      MakeAdapterType<vrx_hubspot::HubSpotConfig, vrx_hubspot::NewHubSpotAdapter>("hubspot"),
      MakeAdapterType<vrx_box::BoxConfig, vrx_box::NewBoxAdapter>("box"),
      MakeAdapterType<vrx_harmony::HarmonyConfig, vrx_harmony::NewHarmonyAdapter>("harmony"),
      MakeAdapterType<vrx_duo::DuoConfig, vrx_duo::NewDuoAdapter>("duo"),
      MakeAdapterType<vrx_sophos::SophosConfig, vrx_sophos::NewSophosAdapter>("sophos"),
      MakeAdapterType<vrx_trendmicro::TrendMicroConfig, vrx_trendmicro::NewTrendMicroAdapter>(
          "trendmicro"),
      MakeAdapterType<vrx_wiz::WizConfig, vrx_wiz::NewWizAdapter>("wiz"),
      MakeAdapterType<vrx_onepassword::OnePasswordConfig, vrx_onepassword::NewOnePasswordAdapter>(
          "1password"),
      MakeAdapterType<vrx_azure_event_hub::EventHubConfig, vrx_azure_event_hub::NewEventHubAdapter>(
          "azure_event_hub"),
      MakeAdapterType<vrx_cato::CatoConfig, vrx_cato::NewCatoAdapter>("cato"),
      MakeAdapterType<vrx_cylance::CylanceConfig, vrx_cylance::NewCylanceAdapter>("cylance"),
      MakeAdapterType<vrx_falconcloud::FalconCloudConfig, vrx_falconcloud::NewFalconCloudAdapter>(
          "falconcloud"),
      MakeAdapterType<vrx_gcs::GCSConfig, vrx_gcs::NewGCSAdapter>("gcs"),
      MakeAdapterType<vrx_pubsub::PubSubConfig, vrx_pubsub::NewPubSubAdapter>("pubsub"),
      MakeAdapterType<vrx_bigquery::BigQueryConfig, vrx_bigquery::NewBigQueryAdapter>("bigquery"),
      MakeAdapterType<vrx_proofpoint_tap::ProofpointTapConfig,
                      vrx_proofpoint_tap::NewProofpointTapAdapter>("proofpoint_tap"),
      MakeAdapterType<vrx_itglue::ITGlueConfig, vrx_itglue::NewITGlueAdapter>("itglue"),
      MakeAdapterType<vrx_sublime::SublimeConfig, vrx_sublime::NewSublimeAdapter>("sublime"),
      MakeAdapterType<vrx_threatlocker::ThreatLockerConfig,
                      vrx_threatlocker::NewThreatLockerAdapter>("threatlocker"),
      MakeAdapterType<vrx_sentinelone::SentinelOneConfig, vrx_sentinelone::NewSentinelOneAdapter>(
          "sentinel_one"),
      MakeAdapterType<vrx_prisma_saas::PrismaSaaSConfig, vrx_prisma_saas::NewPrismaSaaSAdapter>(
          "prisma_saas"),
      MakeAdapterType<vrx_slack::SlackConfig, vrx_slack::NewSlackAdapter>("slack"),
      MakeAdapterType<vrx_servicenow::ServiceNowConfig, vrx_servicenow::NewServiceNowAdapter>(
          "servicenow"),
      MakeAdapterType<vrx_mimecast::MimecastConfig, vrx_mimecast::NewMimecastAdapter>("mimecast"),
  };
  return types;
}

}  // namespace host
