// A "Choose…" button that fills a list of paths ("a; b; c") through the desktop's file chooser.
// Without a chooser it says so once; the paths can still be typed.
import { useState } from 'preact/hooks';
import { pickOpen } from '../api/plugins';
import { t } from '../i18n';
import { fail } from '../store';

export function PickFilesButton(props: { label: string; onPicked: (joined: string) => void }) {
  const [noPicker, setNoPicker] = useState(false);
  return (
    <>
      <button type="button" aria-label={props.label} onClick={async () => {
        try {
          const r = await pickOpen({ multiple: true, title: props.label });
          if (r === null) return setNoPicker(true);
          if (r.length) props.onPicked(r.join('; '));
        } catch (e) {
          fail(e);
        }
      }}>{t('path.choose')}</button>
      {noPicker && <span class="muted small">{t('path.noPicker')}</span>}
    </>
  );
}
