import { useEffect, useState } from 'react';
import { Link } from 'react-router';
import {
  checkHardwareSecurity,
  copySensitiveText,
  getEntries,
  getEntryPassword,
  getErrorMessage,
  getLockoutStatus,
  getPasswordReuseSummary,
  getSessionInfo,
  getSettings,
  getTotpCode,
  isDesktopShell,
  listHardwareKeys,
  listTotpEntries,
  openExternalUrl,
} from '../../api';
import { Icon, IconTile } from '../../components/Icon';
import { toast } from '../../components/notices';
import { TooltipText } from '../../components/TooltipText';
import { pairTotpWithLogin, type TotpAccount } from '../../domain/domain';
import { IconButton } from '../../entries/FieldInput';
import { safeWebUrl } from '../../entries/links';
import { signInFailures } from '../../frame/signInAudit';
import { useTranslation } from '../../i18n';
import {
  activityBuckets,
  logins,
  type OverviewEntry,
  recentLogins,
  relativeTime,
  type RelativeTimeKeys,
  securityPercent,
  securityScore,
  startedAtMs,
  toOverviewEntries,
} from './logic';

export async function settle<T>(call: () => Promise<unknown>, fallback: T): Promise<T> {
  if (!isDesktopShell()) return fallback;
  try {
    const v = await call();
    return (v ?? fallback) as T;
  } catch {
    return fallback;
  }
}

type TotpRow = TotpAccount & { id: string; createdAt?: string };
const asList = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

/** Entries and TOTP accounts, both empty on failure; reloaded when `key` changes. */
function useVaultLists(key: unknown = null): { entries: OverviewEntry[]; totps: TotpRow[]; loaded: boolean } {
  const [state, setState] = useState<{ entries: OverviewEntry[]; totps: TotpRow[]; loaded: boolean }>({ entries: [], totps: [], loaded: false });
  useEffect(() => {
    let live = true;
    void Promise.all([settle(() => getEntries(), [] as unknown), settle(() => listTotpEntries(), [] as unknown)]).then(([e, t]) => {
      if (live) setState({ entries: toOverviewEntries(e), totps: asList<TotpRow>(t), loaded: true });
    });
    return () => {
      live = false;
    };
  }, [key]);
  return state;
}

export function Counters() {
  const { t } = useTranslation();
  const { entries, totps, loaded } = useVaultLists();
  const percent = securityPercent(entries);
  const tiles = [
    { icon: 'key', color: 'teal', value: String(logins(entries).length), label: 'stats.passwords', to: '/dashboard/passwoerter' },
    { icon: 'clock', color: 'pink', value: String(totps.length), label: 'stats.totp_accounts', to: '/dashboard/2fa' },
    { icon: 'shield', color: 'gold', value: percent === null ? '—' : `${percent}%`, label: 'stats.security', to: '/dashboard/sicherheit' },
  ];
  return (
    <div className="vk-counters">
      {tiles.map((tile) => (
        <Link key={tile.label} to={tile.to} className="vk-card vk-counter" data-testid={`counter-${tile.label}`}>
          <IconTile name={tile.icon} color={tile.color} size={34} />
          {loaded ? <span className="vk-counter-value">{tile.value}</span> : <Icon name="refresh" color="slate" size={18} className="vk-spin" />}
          <span className="vk-muted">{t(tile.label)}</span>
        </Link>
      ))}
    </div>
  );
}

interface ThreatRow {
  tone: 'success' | 'warning' | 'info';
  title: string;
  desc: string;
  time: string;
}

const THREAT_TIME: RelativeTimeKeys = {
  justNow: 'threats.time_just_now',
  minutes: 'threats.time_minutes_ago',
  hours: 'threats.time_hours_ago',
  days: 'threats.time_days_ago',
};

export function ThreatMonitor({ limit }: { limit: number }) {
  const { t, locale } = useTranslation();
  const [rows, setRows] = useState<ThreatRow[] | null>(null);
  useEffect(() => {
    if (!isDesktopShell()) {
      setRows([{ tone: 'warning', title: t('threats.core_missing_title'), desc: t('threats.core_missing_desc'), time: t('threats.time_offline') }]);
      return;
    }
    let live = true;
    void Promise.all([
      settle<Record<string, unknown> | null>(() => getLockoutStatus(), null),
      settle<Record<string, unknown> | null>(() => getSettings(), null),
      settle<Record<string, unknown> | null>(() => getSessionInfo(), null),
      signInFailures(),
    ]).then(([lockout, settings, session, failed]) => {
      if (!live) return;
      const out: ThreatRow[] = [];
      const now = t('threats.time_now');
      if (lockout) {
        if (lockout.isLocked === true) {
          const secs = typeof lockout.remainingSeconds === 'number' ? lockout.remainingSeconds : 0;
          out.push({ tone: 'warning', title: t('threats.lockout_active_title'), desc: t('threats.lockout_active_desc', { n: Math.ceil(secs / 60) }), time: now });
        } else if (failed > 0) {
          out.push({ tone: 'warning', title: t('threats.failed_attempts_title'), desc: t('threats.failed_attempts_desc', { n: failed }), time: now });
        } else {
          out.push({ tone: 'success', title: t('threats.no_failed_title'), desc: t('threats.no_failed_desc'), time: now });
        }
      }
      if (settings) {
        const n = settings.requireHardwareKeyForLogin === true ? 1 : 0;
        out.push(
          n > 0
            ? { tone: 'success', title: t('threats.factors_active_title'), desc: t('threats.factors_active_desc', { n }), time: now }
            : { tone: 'info', title: t('threats.factors_inactive_title'), desc: t('threats.factors_inactive_desc'), time: now },
        );
      }
      const started = session ? startedAtMs(session.startedAt) : null;
      if (session && started !== null) {
        const rel = relativeTime(started, Date.now(), THREAT_TIME, locale);
        out.push({
          tone: 'info',
          title: t('threats.session_title'),
          desc: t(session.hardwareKeyUsed === true ? 'threats.session_with_hw' : 'threats.session_without_hw'),
          time: t(rel.key, rel.params),
        });
      }
      setRows(out);
    });
    return () => {
      live = false;
    };
  }, [t, locale]);

  return (
    <section className="vk-card" data-testid="threat-monitor">
      <h2 className="vk-section-title">{t('threats.heading')}</h2>
      <p className="vk-muted">{t('threats.subtitle')}</p>
      {rows !== null && rows.length === 0 ? <p className="vk-muted">{t('threats.empty')}</p> : null}
      {(rows ?? []).slice(0, limit).map((r, i) => (
        <div key={i} className={`vk-threat vk-threat--${r.tone}`} data-testid="threat-row">
          <Icon name={r.tone === 'success' ? 'checkCircle' : r.tone === 'warning' ? 'alert' : 'clock'} color={r.tone === 'success' ? 'em' : r.tone === 'warning' ? 'amber' : 'slate'} size={16} />
          <div className="vk-threat-body">
            <div className="vk-threat-title">{r.title}</div>
            <div className="vk-muted">{r.desc}</div>
          </div>
          <span className="vk-muted vk-threat-time">{r.time}</span>
        </div>
      ))}
    </section>
  );
}

const CRED_TIME: RelativeTimeKeys = {
  justNow: 'credentials.time_just_now',
  minutes: 'credentials.time_minutes_ago',
  hours: 'credentials.time_hours_ago',
  days: 'credentials.time_days_ago',
};

function strengthTone(strength: string): string {
  if (strength === 'strong') return 'strong';
  if (strength === 'medium') return 'medium';
  if (strength === 'none') return 'none';
  return 'weak';
}

export function RecentCredentials({ count }: { count: number }) {
  const { t, locale } = useTranslation();
  const { entries, totps } = useVaultLists(locale);
  const [copiedTotp, setCopiedTotp] = useState<string | null>(null);
  const rows = recentLogins(entries, count);

  const copyText = async (text: string, okKey: string, failKey: string) => {
    try {
      await copySensitiveText(text);
      toast.success(t(okKey));
    } catch (error) {
      toast.error(getErrorMessage(error, t(failKey)));
    }
  };

  const copyPassword = async (e: OverviewEntry) => {
    try {
      const pw = await getEntryPassword(e.id);
      await copySensitiveText(typeof pw === 'string' ? pw : '');
      toast.success(t('credentials.toast_password_copied'));
    } catch (error) {
      toast.error(getErrorMessage(error, t('credentials.toast_password_copy_failed')));
    }
  };

  const copyTotp = async (e: OverviewEntry, account: TotpRow) => {
    try {
      const answer = await getTotpCode<{ code?: unknown }>(account.id);
      await copySensitiveText(typeof answer?.code === 'string' ? answer.code.replace(/\s+/g, '') : '');
      setCopiedTotp(e.id);
      setTimeout(() => setCopiedTotp((c) => (c === e.id ? null : c)), 2000);
      toast.success(t('credentials.toast_totp_copied'));
    } catch (error) {
      toast.error(getErrorMessage(error, t('credentials.toast_copy_failed')));
    }
  };

  const open = async (url: string) => {
    const safe = safeWebUrl(url);
    if (safe === null) {
      toast.error(t('passwords.unsafe_link'));
      return;
    }
    try {
      await openExternalUrl(safe);
    } catch (error) {
      toast.error(getErrorMessage(error, t('credentials.toast_url_failed')));
    }
  };

  return (
    <section className="vk-card" data-testid="recent-credentials">
      <h2 className="vk-section-title">{t('credentials.heading')}</h2>
      <p className="vk-muted">{t('credentials.subtitle')}</p>
      {rows.length === 0 ? <p className="vk-muted">{t('credentials.empty')}</p> : null}
      {rows.map((e) => {
        const at = Date.parse(e.lastUsed || e.updatedAt);
        const rel = Number.isNaN(at) ? null : relativeTime(at, Date.now(), CRED_TIME, locale);
        const pairing = pairTotpWithLogin(totps, e);
        return (
          <div key={e.id} className="vk-credential" data-testid={`credential-${e.id}`}>
            <span className={`vk-entry-initials vk-strength-badge--${strengthTone(e.strength)}`}>{Array.from(e.name).slice(0, 2).join('').toUpperCase()}</span>
            <div className="vk-entry-text">
              <div className="vk-entry-name">
                <TooltipText className="vk-entry-line">{e.name}</TooltipText>
                {e.strength && e.strength !== 'none' ? <span className={`vk-strength vk-strength--${strengthTone(e.strength)}`}>{e.strength}</span> : null}
              </div>
              <div className="vk-muted vk-credential-sub">
                <TooltipText className="vk-entry-line" tip={e.username}>
                  {e.username || '-'}
                </TooltipText>
                <span className="vk-credential-time">· {rel ? t(rel.key, rel.params) : t('credentials.time_unknown')}</span>
              </div>
            </div>
            <div className="vk-entry-actions">
              <IconButton icon="user" label={t('credentials.title_copy_username')} onClick={() => void copyText(e.username, 'credentials.toast_username_copied', 'credentials.toast_copy_failed')} />
              <IconButton icon="key" label={t('credentials.title_copy_password')} onClick={() => void copyPassword(e)} />
              {pairing.kind === 'one' ? (
                <IconButton icon={copiedTotp === e.id ? 'check' : 'clock'} color="pink" label={t('credentials.title_copy_totp')} onClick={() => void copyTotp(e, pairing.entry)} />
              ) : null}
              <IconButton icon="external" disabled={!e.url} label={t(e.url ? 'credentials.title_open_url' : 'credentials.title_no_url')} onClick={() => void open(e.url)} />
            </div>
          </div>
        );
      })}
    </section>
  );
}

export function SecurityScorePanel() {
  const { t } = useTranslation();
  const { entries, totps, loaded } = useVaultLists();
  const [reuse, setReuse] = useState<Record<string, unknown> | null>(null);
  useEffect(() => {
    let live = true;
    void settle<Record<string, unknown> | null>(() => getPasswordReuseSummary(), null).then((r) => live && setReuse(r));
    return () => {
      live = false;
    };
  }, []);
  const score = loaded ? securityScore(entries, totps, reuse) : null;
  return (
    <section className="vk-card" data-testid="security-score">
      <h2 className="vk-section-title">{t('radar.heading')}</h2>
      <p className="vk-muted">{t('radar.subtitle')}</p>
      {score === null ? (
        <div>
          <span className="vk-counter-value">—</span> <span className="vk-muted">{t('dashboard.score_nothing_to_rate')}</span>
        </div>
      ) : (
        <div className="vk-score">
          <svg width="110" height="110" viewBox="0 0 100 100" aria-hidden="true">
            <circle cx="50" cy="50" r="42" fill="none" stroke="rgba(255,255,255,0.08)" strokeWidth="8" />
            <circle cx="50" cy="50" r="42" fill="none" stroke="#10b981" strokeWidth="8" strokeDasharray={`${score.total * 2.64} 264`} transform="rotate(-90 50 50)" />
          </svg>
          <div className="vk-score-number">
            <span className="vk-counter-value" data-testid="score-total">{score.total}</span>
            <span className="vk-muted">{t('radar.of_100')}</span>
          </div>
          <div className="vk-score-bars">
            {(
              [
                ['radar.password_strength', score.strength],
                ['radar.tfa_coverage', score.coverage],
                ['radar.unique_passwords', score.unique],
              ] as const
            ).map(([key, value]) => (
              <div key={key}>
                <div className="vk-strength-row">
                  <span>{t(key)}</span>
                  <span>{value}%</span>
                </div>
                <div className="vk-bar">
                  <div className="vk-bar-fill vk-bar-fill--green" style={{ width: `${value}%` }} />
                </div>
              </div>
            ))}
          </div>
        </div>
      )}
    </section>
  );
}

export function ActivityPanel({ full }: { full: boolean }) {
  const { locale } = useTranslation();
  const { entries, totps } = useVaultLists(locale);
  const { buckets, total, top } = activityBuckets(entries, totps, new Date(), locale);
  return (
    <section className="vk-card" data-testid="activity">
      <h2 className="vk-section-title">{full ? 'Weekly Activity' : 'Activity (7d)'}</h2>
      {full ? <p className="vk-muted">Einträge, die in den letzten sieben Tagen angelegt oder geändert wurden</p> : null}
      <div className="vk-activity-bars">
        {buckets.map((b, i) => (
          <div key={i} className="vk-activity-bucket">
            <div className="vk-activity-bar" style={{ height: `${b.height}%` }} title={String(b.value)} />
            <span className="vk-muted">{b.label}</span>
          </div>
        ))}
      </div>
      {full ? (
        <p className="vk-muted">
          {total} Änderungen in 7 Tagen · Top-Tag: {top} <span>nach Aktivität</span>
        </p>
      ) : (
        <p className="vk-muted">
          {total} Änd. · Top: {top}
        </p>
      )}
    </section>
  );
}

const DEVICE_TIME: RelativeTimeKeys = {
  justNow: 'devices_panel.time_active',
  minutes: 'devices_panel.time_minutes_ago',
  hours: 'devices_panel.time_hours_ago',
  days: 'devices_panel.time_days_ago',
};

export function DevicesPanel() {
  const { t, locale } = useTranslation();
  const [rows, setRows] = useState<{ name: string; detail: string; time: string; current: boolean }[] | null>(null);
  useEffect(() => {
    let live = true;
    void Promise.all([
      settle<Record<string, unknown> | null>(() => getSessionInfo(), null),
      settle<Record<string, unknown> | null>(() => checkHardwareSecurity(), null),
      settle<unknown>(() => listHardwareKeys(), []),
    ]).then(([session, hardware, keys]) => {
      if (!live) return;
      const out: { name: string; detail: string; time: string; current: boolean }[] = [];
      const started = session ? startedAtMs(session.startedAt) : null;
      if (session) {
        const rel = started === null ? null : relativeTime(started, Date.now(), DEVICE_TIME, locale);
        out.push({
          name: t('devices_panel.this_device'),
          detail: typeof hardware?.providerName === 'string' && hardware.providerName ? hardware.providerName : t('devices_panel.desktop_session'),
          time: rel ? t(rel.key, rel.params) : t('devices_panel.time_active'),
          current: true,
        });
      }
      for (const k of asList<Record<string, unknown>>(keys)) {
        if (k.registered !== true) continue;
        out.push({
          name: typeof k.name === 'string' && k.name ? k.name : t('devices_panel.hardware_key'),
          detail: t(k.connected === true ? 'common.connected' : 'common.disconnected'),
          time: t(k.connected === true ? 'devices_panel.time_active' : 'devices_panel.time_inactive'),
          current: false,
        });
      }
      setRows(out);
    });
    return () => {
      live = false;
    };
  }, [t, locale]);
  return (
    <section className="vk-card" data-testid="devices-panel">
      <h2 className="vk-section-title">{t('devices_panel.heading')}</h2>
      <p className="vk-muted">{t('devices_panel.subtitle')}</p>
      {rows !== null && rows.length === 0 ? <p className="vk-muted">{t('devices_panel.empty')}</p> : null}
      {(rows ?? []).slice(0, 3).map((r, i) => (
        <div key={i} className="vk-threat">
          <Icon name={r.current ? 'devices' : 'usb'} color="sky" size={16} />
          <div className="vk-threat-body">
            <div className="vk-threat-title">
              {r.name} {r.current ? <span className="vk-badge">{t('devices_panel.badge_current')}</span> : null}
            </div>
            <div className="vk-muted">{r.detail}</div>
          </div>
          <span className="vk-muted vk-threat-time">{r.time}</span>
        </div>
      ))}
      <Link to="/dashboard/geraete" className="vk-button">
        {t('devices_panel.manage_devices')}
      </Link>
    </section>
  );
}
