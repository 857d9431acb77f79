// A path chosen through the desktop's picker, or typed when no picker is available.
import { useState } from 'preact/hooks';
import { pickOpen, pickSave } from '../api/plugins';
import { fail } from '../store';
import { t } from '../i18n';

export function PathField(props: {
  label: string;
  value: string;
  onChange: (v: string) => void;
  mode: 'folder' | 'file' | 'save';
  testId?: string;
}) {
  const [noPicker, setNoPicker] = useState(false);
  const choose = async () => {
    try {
      const r =
        props.mode === 'save'
          ? await pickSave({ title: props.label, defaultPath: props.value || undefined })
          : await pickOpen({ directory: props.mode === 'folder', multiple: false, title: props.label });
      if (r === null) {
        setNoPicker(true);
        return;
      }
      const v = Array.isArray(r) ? r[0] : r;
      if (v) props.onChange(v);
    } catch (e) {
      fail(e);
    }
  };
  return (
    <div class="field path-field">
      <label>
        <span>{props.label}</span>
        <div class="row">
          <input
            type="text"
            value={props.value}
            placeholder={t('path.placeholder')}
            data-testid={props.testId}
            onInput={(e) => props.onChange((e.target as HTMLInputElement).value)}
          />
          <button type="button" onClick={choose}>
            {t('path.choose')}
          </button>
        </div>
      </label>
      {noPicker && <p class="muted small">{t('path.noPicker')}</p>}
    </div>
  );
}
