import { describe, expect, it } from 'vitest';
import { translate } from '../src/i18n';
import { toUpgradeStatus, upgradeCard, upgradeStopKey } from '../src/pages/tresore/upgrade';

const base = {
  format: 'v14',
  progress: null,
  writesBlocked: false,
  strikes: 0,
  retryAvailable: false,
  upgradeNowAvailable: false,
  notice: { code: 'UPGRADE_WIPE_STOPPED', neededBytes: null, excessBytes: null },
};

describe('upgrade card of a stopped wipe', () => {
  it.each([
    ['NO_FREE_PAGE', 'en', 'full to the last page'],
    ['NO_FREE_PAGE', 'de', 'bis zur letzten Seite voll'],
    ['INCONSISTENT_RUNS', 'en', 'does not match where its files lie'],
    ['INCONSISTENT_RUNS', 'de', 'passt nicht dazu, wo seine Dateien liegen'],
    ['SOMETHING_NEW', 'en', 'cannot go on for now'],
    ['toString', 'de', 'kann gerade nicht weitergehen'],
  ] as const)('%s in %s names its reason', (reason, locale, phrase) => {
    const t = (key: string, params?: Record<string, unknown>) => translate(locale, key, params);
    const card = upgradeCard(toUpgradeStatus({ ...base, stopped: { reason } }), t);
    expect(card).toMatchObject({ kind: 'stopped', title: t('tresore.upgrade_stopped_title') });
    expect(card && card.kind === 'stopped' ? card.text : '').toContain(phrase);
    // Every text the card can show exists in both languages.
    expect(t(upgradeStopKey(reason))).not.toBe(upgradeStopKey(reason));
    expect(t('tresore.upgrade_stopped_title')).not.toBe('tresore.upgrade_stopped_title');
  });

  it('reads the stop from the status and shows it before the notice', () => {
    const t = (key: string) => translate('en', key);
    expect(toUpgradeStatus({ ...base, stopped: { reason: 'NO_FREE_PAGE' } })?.stopped).toEqual({ reason: 'NO_FREE_PAGE' });
    expect(toUpgradeStatus({ ...base, stopped: null })?.stopped).toBeNull();
    expect(toUpgradeStatus({ ...base })?.stopped).toBeNull();
    // Without the stop (an older back end) the notice alone still shows the general text.
    const card = upgradeCard(toUpgradeStatus({ ...base, stopped: null }), t);
    expect(card).toMatchObject({ kind: 'deferred', text: t('tresore.upgrade_stopped_unknown') });
    // A run in progress is shown rather than an old stop.
    expect(
      upgradeCard(toUpgradeStatus({ ...base, stopped: { reason: 'NO_FREE_PAGE' }, progress: { phase: 'wipe', doneBytes: 1, totalBytes: 2 } }), t),
    ).toMatchObject({ kind: 'running' });
  });
});
