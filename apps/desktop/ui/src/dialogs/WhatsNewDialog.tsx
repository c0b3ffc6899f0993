import { useEffect, useState } from 'react';
import { Button, Modal } from 'antd';
import { uiText } from '../i18n';
import { appVersion } from '../native';
import { prefs } from '../prefs';
import { browserMode } from '../transport';
import { whatsNewEntries, type ChangelogEntry } from './updateRules';

// Decides once per page load whether this start follows an update, and then shows what changed.
export default function WhatsNewDialog() {
  const [version, setVersion] = useState('');
  const [entries, setEntries] = useState<ChangelogEntry[]>([]);

  useEffect(() => {
    if (browserMode) return;
    let alive = true;
    appVersion().then(
      (v) => {
        if (!alive || typeof v !== 'string') return;
        const last = prefs.get('lastVersion', '');
        let earlier = false;
        try {
          for (let i = 0; i < localStorage.length; i++) {
            const k = localStorage.key(i) ?? '';
            if (k.startsWith('tloom.') && k !== 'tloom.lastVersion') earlier = true;
          }
        } catch {
          // no storage: treated as a fresh installation
        }
        prefs.set('lastVersion', v);
        setVersion(v);
        setEntries(whatsNewEntries(v, last, earlier));
      },
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);

  const close = () => setEntries([]);
  return (
    <Modal
      open={entries.length > 0}
      title={uiText('Tagloom 已更新到 v{version}', { version })}
      onCancel={close}
      footer={
        <Button type="primary" onClick={close}>
          {uiText('知道了')}
        </Button>
      }
    >
      {entries.map((e) => (
        <div key={e.version} style={{ marginBottom: 12 }} data-whats-new={e.version}>
          {entries.length > 1 ? <b>v{e.version}</b> : null}
          <ul style={{ paddingLeft: 20, margin: 0 }}>
            {e.items.map((item) => (
              <li key={item} style={{ marginBottom: 4 }}>
                {uiText(item)}
              </li>
            ))}
          </ul>
        </div>
      ))}
    </Modal>
  );
}
